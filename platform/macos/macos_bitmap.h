// The pixel side of a macOS capture as plain code: reading the bitmap
// representation's layout, the single copy of its bytes into the block that
// script's Buffer will own, and the channel step from A, R, G, B to
// R, G, B, 255. The platform file (macos_desktop.mm) only reads the
// representation's properties and hands them here.
//
// Units: bytes and physical pixels of the composed desktop image (on a
// Retina display twice the points of the window list).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dcap {
namespace macos {

// Bits of the bitmap representation's format, with AppKit's values.
constexpr unsigned long kFormatAlphaFirst = 1ul << 0;
constexpr unsigned long kFormatAlphaNonpremultiplied = 1ul << 1;
constexpr unsigned long kFormatFloatingPointSamples = 1ul << 2;
constexpr unsigned long kFormat16BitLittleEndian = 1ul << 8;
constexpr unsigned long kFormat32BitLittleEndian = 1ul << 9;
constexpr unsigned long kFormat16BitBigEndian = 1ul << 10;
constexpr unsigned long kFormat32BitBigEndian = 1ul << 11;

// What a bitmap representation reports about its bytes.
struct BitmapLayout {
  int64_t pixelsWide = 0;
  int64_t pixelsHigh = 0;
  int64_t bitsPerSample = 0;
  int64_t samplesPerPixel = 0;  // 4, or 3 when the fourth byte is padding
  int64_t bitsPerPixel = 0;
  int64_t bytesPerRow = 0;    // may exceed 4 * pixelsWide
  int64_t bytesPerPlane = 0;  // bytesPerRow * pixelsHigh
  bool planar = false;
  unsigned long format = 0;  // kFormat* bits
};

// Byte order of one 4-byte pixel in memory.
enum class PixelOrder {
  kUnsupported,  // not 8-bit samples in 4 meshed bytes: the capture yields no bytes
  kArgb,         // alpha first (what the channel step expects)
  kBgra,         // alpha first in a little-endian 32-bit word
  kRgba,         // alpha last
  kAbgr,         // alpha last in a little-endian 32-bit word
};

PixelOrder pixelOrderOf(const BitmapLayout& layout) noexcept;

// Geometry of a capture's block as script's helper reports it.
struct CaptureGeometry {
  int64_t width = 0;   // pixels
  int64_t height = 0;  // rows
  int64_t stride = 0;  // bytes per row
};

// Result of copyBitmapBlock when no memory could be had for the block.
constexpr int64_t kOutOfMemory = -1;

// The one copy of a capture: allocates a block of the plane's byte count
// with malloc, copies `bytes` into it in A, R, G, B order and stores it in
// `*out`; returns the byte count. 0 (and a block of no bytes, still to be
// freed) when there is nothing to copy or the layout is not one the channel
// step can take; kOutOfMemory (and null) when malloc fails. Never throws.
int64_t copyBitmapBlock(const uint8_t* bytes, const BitmapLayout& layout, uint8_t** out,
                        CaptureGeometry* geometry) noexcept;

// In place over the `count` bytes of a block: every whole pixel (the 4 bytes
// at each offset 0, 4, 8, ... that lie inside the block) becomes
// (b1, b2, b3, 255); from A, R, G, B this gives R, G, B, 255. Row padding is
// treated like pixels, so every fourth byte of the block ends up 255.
void channelStep(uint8_t* block, size_t count) noexcept;

}  // namespace macos
}  // namespace dcap
