// Pixel containers and conversions shared by both add-ons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dcap {

// An RGBA picture: rows top down, 4 bytes a pixel (R, G, B, A), rows packed
// edge to edge (the stride is always 4 * width).
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;

  Image() = default;
  // A picture of the given size with every byte 0 (transparent black).
  Image(int32_t w, int32_t h);

  bool empty() const { return width <= 0 || height <= 0; }
  size_t stride() const { return static_cast<size_t>(width) * 4; }
  uint8_t* row(int32_t y) { return pixels.data() + static_cast<size_t>(y) * stride(); }
  const uint8_t* row(int32_t y) const { return pixels.data() + static_cast<size_t>(y) * stride(); }
  // Pixel (x, y) as 0xAARRGGBB.
  uint32_t argbAt(int32_t x, int32_t y) const;
};

// Converts, in place, a block of `height` rows of `stride` bytes that holds
// bottom-up rows of B, G, R, X pixels into top-down R, G, B, 255 pixels. The
// rows are paired from both ends, so the flip needs no second buffer.
void convertToTopDownRgba(uint8_t* block, uint32_t stride, uint32_t height);

// Copies `width` x `height` pixels stored as 32-bit little-endian words
// 0xXXRRGGBB (bytes B, G, R, X) into R, G, B, 255 pixels. `src` and `dst`
// are either the same memory (a conversion in place, with equal strides)
// or do not overlap.
void bgrxToRgba(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int32_t width,
                int32_t height);

}  // namespace dcap
