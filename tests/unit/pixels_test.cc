#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/image.h"

namespace dcap {
namespace {

// A bottom-up B, G, R, X block whose pixel (x, row) encodes its position, so
// every byte's destination can be checked.
std::vector<uint8_t> makeBottomUpBlock(uint32_t stride, uint32_t height) {
  std::vector<uint8_t> block(static_cast<size_t>(stride) * height);
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t x = 0; x + 4 <= stride; x += 4) {
      uint8_t* p = &block[r * stride + x];
      p[0] = static_cast<uint8_t>(0x10 + r);      // blue
      p[1] = static_cast<uint8_t>(0x20 + x / 4);  // green
      p[2] = static_cast<uint8_t>(0x80 + r);      // red
      p[3] = static_cast<uint8_t>(0x5A);          // unused byte, any value
    }
  }
  return block;
}

TEST(ConvertToTopDownRgba, FlipsRowsSwapsRedBlueAndForcesAlpha) {
  // Odd heights have a middle row that must be converted exactly once.
  for (uint32_t height : {0u, 1u, 2u, 3u, 4u, 7u}) {
    SCOPED_TRACE(height);
    const uint32_t width = 3, stride = width * 4;
    std::vector<uint8_t> block = makeBottomUpBlock(stride, height);
    const std::vector<uint8_t> original = block;
    convertToTopDownRgba(block.data(), stride, height);
    for (uint32_t r = 0; r < height; ++r) {
      const uint32_t source = height - 1 - r;  // bottom-up: row r came from here
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* in = &original[source * stride + x * 4];
        const uint8_t* out = &block[r * stride + x * 4];
        EXPECT_EQ(out[0], in[2]) << "red of row " << r;
        EXPECT_EQ(out[1], in[1]);
        EXPECT_EQ(out[2], in[0]);
        EXPECT_EQ(out[3], 0xFF);
      }
    }
  }
}

TEST(ConvertToTopDownRgba, BottomPixelReachesRowZero) {
  // Blue 0x10, green 0x20, red 0x30 in the bottom row ends up as 30 20 10 FF.
  std::vector<uint8_t> block(2 * 4, 0);
  block[4 + 0] = 0x10;
  block[4 + 1] = 0x20;
  block[4 + 2] = 0x30;
  convertToTopDownRgba(block.data(), 4, 2);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 4),
            (std::vector<uint8_t>{0x30, 0x20, 0x10, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 4, block.end()),
            (std::vector<uint8_t>{0, 0, 0, 0xFF}));
}

TEST(ConvertToTopDownRgba, PaddedStrideLeavesTailBytes) {
  // A stride with two spare bytes: only whole pixels are converted.
  std::vector<uint8_t> block = {1, 2, 3, 4, 0xEE, 0xEE};
  convertToTopDownRgba(block.data(), 6, 1);
  EXPECT_EQ(block, (std::vector<uint8_t>{3, 2, 1, 0xFF, 0xEE, 0xEE}));
}

TEST(BgrxToRgba, ConvertsBetweenStrides) {
  // Source rows padded to 12 bytes, destination packed.
  const std::vector<uint8_t> src = {0x01, 0x02, 0x03, 0x00, 0x04, 0x05, 0x06, 0x77, 9, 9, 9, 9,
                                    0x0A, 0x0B, 0x0C, 0x00, 0x0D, 0x0E, 0x0F, 0x00, 9, 9, 9, 9};
  std::vector<uint8_t> dst(2 * 2 * 4, 0);
  bgrxToRgba(src.data(), 12, dst.data(), 8, 2, 2);
  EXPECT_EQ(dst, (std::vector<uint8_t>{0x03, 0x02, 0x01, 0xFF, 0x06, 0x05, 0x04, 0xFF, 0x0C, 0x0B,
                                       0x0A, 0xFF, 0x0F, 0x0E, 0x0D, 0xFF}));
}

TEST(BgrxToRgba, WideRowsInPlaceAndApartMatchThePixelRule) {
  // Widths around the vector lengths (4 and 8 pixels), each row with a
  // spare pixel in its stride that must stay as it is.
  for (int32_t width : {1, 3, 4, 7, 8, 9, 15, 16, 17, 33}) {
    const int32_t height = 3;
    const size_t stride = static_cast<size_t>(width + 1) * 4;
    std::vector<uint8_t> src(stride * height);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + width);
    std::vector<uint8_t> expected = src;
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        uint8_t* p = expected.data() + y * stride + 4 * static_cast<size_t>(x);
        std::swap(p[0], p[2]);
        p[3] = 0xFF;
      }
    }
    std::vector<uint8_t> out = src;  // its spare pixels as in the source
    bgrxToRgba(src.data(), stride, out.data(), stride, width, height);
    EXPECT_EQ(out, expected) << "apart, width " << width;
    bgrxToRgba(src.data(), stride, src.data(), stride, width, height);
    EXPECT_EQ(src, expected) << "in place, width " << width;
  }
}

TEST(Image, BlankIsTransparentAndArgbReadsBack) {
  Image image(3, 2);
  ASSERT_EQ(image.pixels.size(), 24u);
  EXPECT_EQ(image.argbAt(2, 1), 0u);
  uint8_t* p = image.row(1) + 8;
  p[0] = 0x11;
  p[1] = 0x22;
  p[2] = 0x33;
  p[3] = 0x44;
  EXPECT_EQ(image.argbAt(2, 1), 0x44112233u);
  EXPECT_TRUE(Image(0, 5).empty());
  EXPECT_TRUE(Image(-3, 5).pixels.empty());
}

}  // namespace
}  // namespace dcap
