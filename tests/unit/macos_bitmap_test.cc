/*
 * Follows a captured bitmap from its layout description to R, G, B, 255 bytes. pixelOrderOf reads
 * the memory order from the format bits, copyBitmapBlock copies the rows into a new block with the
 * alpha byte first, and channelStep then rewrites that block in place. channelStep is given no
 * layout, so the copy has to settle the byte order before it runs. Layouts that cannot be used end
 * as a count of 0 with a block the caller still has to free.
 */
#include "platform/macos/macos_bitmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace dcap {
namespace macos {
namespace {

// Describes four interleaved 8-bit samples per pixel. The plane size follows from the stride, so
// layout(3, 2, 16, f) has 32 bytes; tests overwrite single fields afterwards to make one property
// wrong. The stride is not checked against the width here.
BitmapLayout layout(int64_t width, int64_t height, int64_t stride, unsigned long format) {
  BitmapLayout l;
  l.pixelsWide = width;
  l.pixelsHigh = height;
  l.bitsPerSample = 8;
  l.samplesPerPixel = 4;
  l.bitsPerPixel = 32;
  l.bytesPerRow = stride;
  l.bytesPerPlane = stride * height;
  l.format = format;
  return l;
}

// Releases the block when the scope ends, also when an ASSERT returns early. The block must come
// from the malloc family, and a Block must not be copied, or both copies would free it.
struct Block {
  uint8_t* data = nullptr;
  ~Block() { std::free(data); }
};

// Little-endian words reverse the four bytes: A, R, G, B becomes B, G, R, A, and R, G, B, A
// becomes A, B, G, R. Without a word-order bit the result is the same as for big-endian words.
TEST(MacosBitmapTest, PixelOrderFromTheFormat) {
  const unsigned long kLe = kFormat32BitLittleEndian;
  const unsigned long kBe = kFormat32BitBigEndian;
  const struct {
    const char* what;
    BitmapLayout l;
    PixelOrder order;
  } cases[] = {
      {"alpha first", layout(1, 1, 4, kFormatAlphaFirst), PixelOrder::kArgb},
      {"alpha first, big-endian words", layout(1, 1, 4, kFormatAlphaFirst | kBe),
       PixelOrder::kArgb},
      {"alpha first, little-endian words", layout(1, 1, 4, kFormatAlphaFirst | kLe),
       PixelOrder::kBgra},
      {"alpha last", layout(1, 1, 4, 0), PixelOrder::kRgba},
      {"alpha last, little-endian words", layout(1, 1, 4, kLe), PixelOrder::kAbgr},
      {"non-premultiplied", layout(1, 1, 4, kFormatAlphaFirst | kFormatAlphaNonpremultiplied),
       PixelOrder::kArgb},
      {"both word orders", layout(1, 1, 4, kLe | kBe), PixelOrder::kUnsupported},
      {"floating-point samples", layout(1, 1, 4, kFormatFloatingPointSamples),
       PixelOrder::kUnsupported},
      {"16-bit words", layout(1, 1, 4, kFormat16BitLittleEndian), PixelOrder::kUnsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(pixelOrderOf(c.l), c.order) << c.what;

  BitmapLayout padded = layout(1, 1, 4, kFormatAlphaFirst);
  padded.samplesPerPixel = 3;  // 32 bits a pixel, the alpha byte is padding
  EXPECT_EQ(pixelOrderOf(padded), PixelOrder::kArgb);
  // Still three samples, but 24 bits leave no fourth byte to step over.
  BitmapLayout rgb = padded;
  rgb.bitsPerPixel = 24;
  EXPECT_EQ(pixelOrderOf(rgb), PixelOrder::kUnsupported);
  // Four 16-bit samples make 64 bits, and the stride of 8 fits one such pixel, so the sample depth
  // is what rules it out.
  BitmapLayout deep = layout(1, 1, 8, 0);
  deep.bitsPerSample = 16;
  deep.bitsPerPixel = 64;
  EXPECT_EQ(pixelOrderOf(deep), PixelOrder::kUnsupported);
  BitmapLayout planar = layout(1, 1, 4, 0);
  planar.planar = true;
  EXPECT_EQ(pixelOrderOf(planar), PixelOrder::kUnsupported);
}

// Two rows of 3 pixels in rows of 16 bytes: 4 bytes of padding, which the
// channel step treats like a pixel.
TEST(MacosBitmapTest, CopyAndChannelStepOverPaddedRows) {
  const uint8_t P = 0xEE;
  // The window server's usual order: B, G, R, A in memory.
  const std::vector<uint8_t> bgra = {
      0x03, 0x02, 0x01, 0x80, 0x13, 0x12, 0x11, 0x00, 0x23, 0x22, 0x21, 0xFF, P, P, P, P,
      0x33, 0x32, 0x31, 0x7F, 0x43, 0x42, 0x41, 0x01, 0x53, 0x52, 0x51, 0xFE, P, P, P, P,
  };
  // Alpha values 0x80, 0x00 and 0x7F all end as 0xFF while the colours keep their values. Padding
  // loses its first byte, moves the other three down and gains 0xFF.
  const std::vector<uint8_t> rgba = {
      0x01, 0x02, 0x03, 0xFF, 0x11, 0x12, 0x13, 0xFF, 0x21, 0x22, 0x23, 0xFF, P, P, P, 0xFF,
      0x31, 0x32, 0x33, 0xFF, 0x41, 0x42, 0x43, 0xFF, 0x51, 0x52, 0x53, 0xFF, P, P, P, 0xFF,
  };
  Block block;
  CaptureGeometry g;
  const int64_t count = copyBitmapBlock(
      bgra.data(), layout(3, 2, 16, kFormatAlphaFirst | kFormat32BitLittleEndian), &block.data, &g);
  // The count covers whole rows, 16 * 2, padding included. It is fatal on mismatch because the
  // lines below read that many bytes from the block.
  ASSERT_EQ(count, 32);
  EXPECT_EQ(g.width, 3);
  EXPECT_EQ(g.height, 2);
  EXPECT_EQ(g.stride, 16);
  channelStep(block.data, static_cast<size_t>(count));
  EXPECT_EQ(std::vector<uint8_t>(block.data, block.data + count), rgba);
}

// Each memory order reaches the same R, G, B, 255.
TEST(MacosBitmapTest, EveryOrderGivesTheSamePixels) {
  const struct {
    unsigned long format;
    std::vector<uint8_t> bytes;  // R=1 G=2 B=3 A=4, then R=5 G=6 B=7 A=8
  } cases[] = {
      {kFormatAlphaFirst, {4, 1, 2, 3, 8, 5, 6, 7}},
      {kFormatAlphaFirst | kFormat32BitLittleEndian, {3, 2, 1, 4, 7, 6, 5, 8}},
      {0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {kFormat32BitLittleEndian, {4, 3, 2, 1, 8, 7, 6, 5}},
  };
  const std::vector<uint8_t> expected = {1, 2, 3, 255, 5, 6, 7, 255};
  for (const auto& c : cases) {
    Block block;
    // The geometry output is optional, so null is passed for it.
    const int64_t count =
        copyBitmapBlock(c.bytes.data(), layout(2, 1, 8, c.format), &block.data, nullptr);
    ASSERT_EQ(count, 8) << c.format;
    channelStep(block.data, 8);
    EXPECT_EQ(std::vector<uint8_t>(block.data, block.data + 8), expected) << c.format;
  }
}

// No bytes: no image, an unusable layout, or an inconsistent one. Every
// capture still owns a block of its own.
TEST(MacosBitmapTest, ZeroByteCaptures) {
  // Larger than the 32 bytes the biggest layout below spans, so a layout accepted by mistake would
  // still read inside the buffer.
  const std::vector<uint8_t> bytes(64, 0x55);
  BitmapLayout tooNarrow = layout(5, 2, 16, kFormatAlphaFirst);  // 5 pixels need 20 bytes
  // 14 bytes hold the 12 that 3 pixels need, but 14 is not a multiple of 4.
  BitmapLayout oddStride = layout(3, 2, 14, kFormatAlphaFirst);
  BitmapLayout shortPlane = layout(2, 2, 8, kFormatAlphaFirst);
  // Two rows of 8 need 16 bytes; 12 is one and a half rows.
  shortPlane.bytesPerPlane = 12;
  BitmapLayout noPixels = layout(0, 0, 0, kFormatAlphaFirst);
  const struct {
    const char* what;
    const uint8_t* bytes;
    BitmapLayout l;
  } cases[] = {
      {"no bitmap data", nullptr, layout(2, 2, 8, kFormatAlphaFirst)},
      {"empty image", bytes.data(), noPixels},
      {"floating-point samples", bytes.data(), layout(2, 2, 8, kFormatFloatingPointSamples)},
      {"rows narrower than the pixels", bytes.data(), tooNarrow},
      {"stride not a whole number of pixels", bytes.data(), oddStride},
      {"plane not a whole number of rows", bytes.data(), shortPlane},
  };
  std::vector<uint8_t*> blocks;
  for (const auto& c : cases) {
    uint8_t* block = nullptr;
    // Starts at 9 so that the zeros checked below must have been written by the call.
    CaptureGeometry g{9, 9, 9};
    EXPECT_EQ(copyBitmapBlock(c.bytes, c.l, &block, &g), 0) << c.what;
    EXPECT_NE(block, nullptr) << c.what;
    EXPECT_EQ(g.width, 0) << c.what;
    EXPECT_EQ(g.stride, 0) << c.what;
    channelStep(block, 0);  // does nothing with no bytes
    // Kept until all cases have run: a block freed here could have its address handed out again,
    // and the comparison of neighbours below would mean nothing.
    blocks.push_back(block);
  }
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_NE(blocks[i], blocks[i - 1]);
  for (uint8_t* b : blocks) std::free(b);
}

// Seven bytes are one whole pixel and three left over. The whole one drops 0xA0, shifts 1, 2, 3
// down and ends in 0xFF; the rest stays as it was.
TEST(MacosBitmapTest, ChannelStepLeavesATrailingPartialPixel) {
  uint8_t bytes[7] = {0xA0, 1, 2, 3, 0xA1, 4, 5};
  channelStep(bytes, sizeof bytes);
  const uint8_t expected[7] = {1, 2, 3, 0xFF, 0xA1, 4, 5};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7), std::vector<uint8_t>(expected, expected + 7));
}

}  // namespace
}  // namespace macos
}  // namespace dcap
