/*
 * Transposes an image by copying whole four-byte pixels, so the order of the channels does not
 * matter.
 */
#include "stitch_axis.h"

#include <algorithm>
#include <cstring>

namespace dcap {

Image transposeImage(const Image& in) {
  if (in.empty()) return Image();
  Image out(in.height, in.width);
  // In tiles, so that both sides stay in cache on wide frames.
  constexpr int32_t kTile = 32;
  for (int32_t y0 = 0; y0 < in.height; y0 += kTile) {
    // The last tile is cut at the edge: with height 70, tiles start at 0, 32 and 64, and the last
    // covers 6 rows.
    const int32_t y1 = std::min(in.height, y0 + kTile);
    for (int32_t x0 = 0; x0 < in.width; x0 += kTile) {
      const int32_t x1 = std::min(in.width, x0 + kTile);
      for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* src = in.row(y);
        for (int32_t x = x0; x < x1; ++x) {
          std::memcpy(out.row(x) + static_cast<size_t>(y) * 4, src + static_cast<size_t>(x) * 4, 4);
        }
      }
    }
  }
  return out;
}

}  // namespace dcap
