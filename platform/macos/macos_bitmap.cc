#include "platform/macos/macos_bitmap.h"

#include <cstdlib>
#include <cstring>

namespace dcap {
namespace macos {

PixelOrder pixelOrderOf(const BitmapLayout& l) noexcept {
  if (l.planar || l.bitsPerSample != 8 || l.bitsPerPixel != 32) return PixelOrder::kUnsupported;
  if (l.samplesPerPixel != 3 && l.samplesPerPixel != 4) return PixelOrder::kUnsupported;
  if (l.format & (kFormatFloatingPointSamples | kFormat16BitLittleEndian | kFormat16BitBigEndian)) {
    return PixelOrder::kUnsupported;
  }
  if ((l.format & kFormat32BitLittleEndian) && (l.format & kFormat32BitBigEndian)) {
    return PixelOrder::kUnsupported;
  }
  const bool alphaFirst = (l.format & kFormatAlphaFirst) != 0;
  if (l.format & kFormat32BitLittleEndian)
    return alphaFirst ? PixelOrder::kBgra : PixelOrder::kAbgr;
  return alphaFirst ? PixelOrder::kArgb : PixelOrder::kRgba;
}

namespace {

// The rows must hold their pixels and the plane exactly its rows.
bool consistent(const BitmapLayout& l) {
  if (l.pixelsWide <= 0 || l.pixelsHigh <= 0 || l.bytesPerRow <= 0) return false;
  // Whole pixels in every row: the channel step walks the block in steps of 4.
  if (l.bytesPerRow % 4 != 0 || l.bytesPerRow / 4 < l.pixelsWide) return false;
  if (l.bytesPerPlane / l.bytesPerRow != l.pixelsHigh || l.bytesPerPlane % l.bytesPerRow != 0) {
    return false;
  }
  return static_cast<uint64_t>(l.bytesPerPlane) <= SIZE_MAX;
}

// dst[i] = src[map[i]] for each whole pixel; a partial tail is copied as it is.
void copyReordered(const uint8_t* src, uint8_t* dst, size_t count, const int (&map)[4]) {
  const size_t whole = count - count % 4;
  for (size_t i = 0; i < whole; i += 4) {
    dst[i] = src[i + map[0]];
    dst[i + 1] = src[i + map[1]];
    dst[i + 2] = src[i + map[2]];
    dst[i + 3] = src[i + map[3]];
  }
  std::memcpy(dst + whole, src + whole, count - whole);
}

// B, G, R, A to A, R, G, B reverses the 4 bytes of each pixel: one word swap.
void copyReversed(const uint8_t* src, uint8_t* dst, size_t count) {
  const size_t whole = count - count % 4;
  for (size_t i = 0; i < whole; i += 4) {
    uint32_t v;
    std::memcpy(&v, src + i, 4);
    v = __builtin_bswap32(v);
    std::memcpy(dst + i, &v, 4);
  }
  std::memcpy(dst + whole, src + whole, count - whole);
}

}  // namespace

int64_t copyBitmapBlock(const uint8_t* bytes, const BitmapLayout& layout, uint8_t** out,
                        CaptureGeometry* geometry) noexcept {
  const PixelOrder order = pixelOrderOf(layout);
  const bool usable = bytes != nullptr && order != PixelOrder::kUnsupported && consistent(layout);
  const size_t count = usable ? static_cast<size_t>(layout.bytesPerPlane) : 0;
  // malloc(0) may give null; one spare byte keeps "no memory" apart from
  // "no bytes" and gives every capture a block of its own.
  auto* block = static_cast<uint8_t*>(std::malloc(count == 0 ? 1 : count));
  *out = block;
  if (geometry != nullptr) *geometry = CaptureGeometry{};
  if (block == nullptr) return kOutOfMemory;
  if (count == 0) return 0;

  // Source index of A, R, G, B within each pixel.
  static const int kFromRgba[4] = {3, 0, 1, 2};
  static const int kFromAbgr[4] = {0, 3, 2, 1};
  switch (order) {
    case PixelOrder::kArgb:
      std::memcpy(block, bytes, count);
      break;
    case PixelOrder::kBgra:
      copyReversed(bytes, block, count);
      break;
    case PixelOrder::kRgba:
      copyReordered(bytes, block, count, kFromRgba);
      break;
    case PixelOrder::kAbgr:
      copyReordered(bytes, block, count, kFromAbgr);
      break;
    case PixelOrder::kUnsupported:
      break;
  }
  if (geometry != nullptr) {
    *geometry = CaptureGeometry{layout.pixelsWide, layout.pixelsHigh, layout.bytesPerRow};
  }
  return static_cast<int64_t>(count);
}

void channelStep(uint8_t* block, size_t count) noexcept {
  const size_t whole = count - count % 4;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // As a little-endian word (b3 b2 b1 b0), the step is a shift by one byte
  // with 255 shifted in at the top.
  for (size_t i = 0; i < whole; i += 4) {
    uint32_t v;
    std::memcpy(&v, block + i, 4);
    v = (v >> 8) | 0xFF000000u;
    std::memcpy(block + i, &v, 4);
  }
#else
  for (size_t i = 0; i < whole; i += 4) {
    block[i] = block[i + 1];
    block[i + 1] = block[i + 2];
    block[i + 2] = block[i + 3];
    block[i + 3] = 0xFF;
  }
#endif
}

}  // namespace macos
}  // namespace dcap
