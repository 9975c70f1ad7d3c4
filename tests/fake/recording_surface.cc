/*
 * Keeps a pixel buffer in memory and a log of the drawing calls made on it. Each drawing call
 * first appends its arguments to the log, then changes the pixels, so the log also holds calls
 * that clipping leaves without effect.
 */
#include "tests/fake/recording_surface.h"

#include <algorithm>
#include <cstring>

#include "tests/fake/fake_desktop.h"

namespace dcap {
namespace fake {

RecordingSurface::RecordingSurface(int32_t width, int32_t height) : pixels_(width, height) {
  fillImage(pixels_, Rect{0, 0, width, height}, 0xFF000000);
}

void RecordingSurface::drawPicture(const Image& picture) {
  ops_.push_back(Op{Op::Picture, 0, 0, picture.width, picture.height, 0});
  const int32_t w = std::min(picture.width, pixels_.width);
  // Without the width test, a negative `w` would become a huge byte count in the cast below.
  for (int32_t y = 0; y < std::min(picture.height, pixels_.height) && w > 0; ++y) {
    std::memcpy(pixels_.row(y), picture.row(y), 4 * static_cast<size_t>(w));
  }
}

void RecordingSurface::fillRect(int32_t x, int32_t y, int32_t width, int32_t height,
                                uint32_t argb) {
  ops_.push_back(Op{Op::Fill, x, y, width, height, argb});
  const uint32_t alpha = argb >> 24;
  if (width <= 0 || height <= 0 || alpha == 0) return;
  const int32_t x0 = std::max(x, 0);
  const int32_t y0 = std::max(y, 0);
  // The sum is taken in 64 bits because x + width can overflow int32_t before the clamp.
  const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(int64_t{x} + width, pixels_.width));
  const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(int64_t{y} + height, pixels_.height));
  for (int32_t py = y0; py < y1; ++py) {
    for (int32_t px = x0; px < x1; ++px) {
      uint8_t* p = pixels_.row(py) + 4 * static_cast<size_t>(px);
      const uint32_t src[3] = {(argb >> 16) & 255, (argb >> 8) & 255, argb & 255};
      for (int c = 0; c < 3; ++c) {
        // Source-over blend, where 127 rounds to nearest: 255 at alpha 128 over 0 gives 32767 /
        // 255 = 128.
        p[c] = static_cast<uint8_t>((src[c] * alpha + p[c] * (255 - alpha) + 127) / 255);
      }
      p[3] = 0xFF;
    }
  }
}

void RecordingSurface::clear(uint32_t argb) {
  ops_.push_back(Op{Op::Clear, 0, 0, 0, 0, argb});
  fillImage(pixels_, Rect{0, 0, pixels_.width, pixels_.height}, argb);
}

}  // namespace fake
}  // namespace dcap
