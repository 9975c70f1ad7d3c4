#include "image.h"

#include <cstring>

namespace dcap {

Image::Image(int32_t w, int32_t h)
    : width(w > 0 ? w : 0),
      height(h > 0 ? h : 0),
      pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0) {}

uint32_t Image::argbAt(int32_t x, int32_t y) const {
  const uint8_t* p = row(y) + static_cast<size_t>(x) * 4;
  return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[0]) << 16) |
         (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

namespace {

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Bytes (c0, c1, c2, c3) as a little-endian word become (c2, c1, c0, 255).
inline uint32_t swapRedBlueOpaque(uint32_t v) {
  return 0xFF000000u | ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
}

}  // namespace

void convertToTopDownRgba(uint8_t* block, uint32_t stride, uint32_t height) {
  if (block == nullptr || height == 0) return;
  const uint32_t half = height / 2;
  uint32_t top = 0;
  uint32_t bottom = height - 1;
  // Whole pixels of a row only: a stride that is not a multiple of 4 leaves
  // its tail bytes alone.
  const uint32_t usable = stride & ~3u;
  while (bottom >= half) {
    uint8_t* rowTop = block + static_cast<size_t>(top) * stride;
    uint8_t* rowBottom = block + static_cast<size_t>(bottom) * stride;
    for (uint32_t x = 0; x < usable; x += 4) {
      const uint32_t t = load32(rowTop + x);
      const uint32_t b = load32(rowBottom + x);
      store32(rowBottom + x, swapRedBlueOpaque(t));
      store32(rowTop + x, swapRedBlueOpaque(b));
    }
    ++top;
    if (bottom == 0) break;
    --bottom;
  }
}

void bgrxToRgba(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int32_t width,
                int32_t height) {
  if (width <= 0 || height <= 0) return;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
    uint8_t* d = dst + static_cast<size_t>(y) * dstStride;
    for (int32_t x = 0; x < width; ++x) {
      store32(d + 4 * static_cast<size_t>(x),
              swapRedBlueOpaque(load32(s + 4 * static_cast<size_t>(x))));
    }
  }
}

}  // namespace dcap
