// The GDI+ codec: round trips through both encoders, every decoder format a
// caller relies on, refusal of what is not an image, and use from several
// threads at once (GDI+ is started and stopped underneath).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/codec.h"
#include "common/image.h"
#include "platform/win32/gdiplus_session.h"

namespace dcap {
namespace {

// Every pixel differs from its neighbours in all four channels.
Image patternImage(int32_t width, int32_t height) {
  Image image(width, height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = image.row(y) + static_cast<size_t>(x) * 4;
      p[0] = static_cast<uint8_t>(x * 37 + y * 11);
      p[1] = static_cast<uint8_t>(x * 5 + y * 71 + 3);
      p[2] = static_cast<uint8_t>(x * 101 ^ y * 13);
      // The remainder plus 1 keeps alpha in 1 to 255, so no pixel is fully transparent. Low values
      // are the hard case: pixel (0, 0) is 0, 3, 0 with alpha 1, and scaling its green by 1/255
      // and back would turn the 3 into 0, which the byte comparison in the PNG round trip would
      // catch.
      p[3] = static_cast<uint8_t>(1 + (x * 29 + y * 7) % 255);
    }
  }
  return image;
}

// Left half red, right half blue, opaque.
Image halves(int32_t width, int32_t height) {
  Image image(width, height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = image.row(y) + static_cast<size_t>(x) * 4;
      p[0] = x < width / 2 ? 255 : 0;
      p[2] = x < width / 2 ? 0 : 255;
      p[3] = 255;
    }
  }
  return image;
}

// The bytes promote to int before the subtraction, so a value below the expected one gives a
// negative difference and not a wrapped one. Alpha is left out; a caller that cares has to check
// it apart.
bool near(const uint8_t* p, int r, int g, int b, int tolerance = 40) {
  return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
         std::abs(p[2] - b) <= tolerance;
}

TEST(Win32Codec, PngRoundTripKeepsEveryByteAlphaIncluded) {
  const Image source = patternImage(37, 23);
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(encodePng(source, file, &error)) << error;
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(std::string(file.begin() + 1, file.begin() + 4), "PNG");
  Image back;
  ASSERT_TRUE(decodeImage(file.data(), file.size(), back, &error)) << error;
  EXPECT_EQ(back.width, 37);
  EXPECT_EQ(back.height, 23);
  EXPECT_EQ(back.pixels, source.pixels);
}

TEST(Win32Codec, JpegIsOpaqueCloseToItsSourceAndFollowsQuality) {
  const Image source = halves(64, 32);
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(encodeJpeg(source, kDefaultJpegQuality, file, &error)) << error;
  ASSERT_GE(file.size(), 3u);
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0xD8);
  Image back;
  ASSERT_TRUE(decodeImage(file.data(), file.size(), back, &error)) << error;
  ASSERT_EQ(back.width, 64);
  ASSERT_EQ(back.height, 32);
  // Columns 8 and 56 both lie 24 pixels from the colour edge at column 32, beyond the 8 or 16
  // pixel blocks in which JPEG can mix neighbouring colours, so the tolerance only has to cover
  // ordinary loss.
  EXPECT_TRUE(near(back.row(16) + 4 * 8, 255, 0, 0));
  EXPECT_TRUE(near(back.row(16) + 4 * 56, 0, 0, 255));
  for (size_t i = 3; i < back.pixels.size(); i += 4) ASSERT_EQ(back.pixels[i], 255);

  // A translucent source still gives an opaque file of the same colours.
  Image translucent = source;
  // Alpha 10 makes a wrong treatment visible: red multiplied by it falls from 255 to 10, and
  // blending over white lifts green and blue to 245, both far outside the tolerance of 40.
  for (size_t i = 3; i < translucent.pixels.size(); i += 4) translucent.pixels[i] = 10;
  ASSERT_TRUE(encodeJpeg(translucent, kDefaultJpegQuality, file, &error)) << error;
  ASSERT_TRUE(decodeImage(file.data(), file.size(), back, &error)) << error;
  EXPECT_TRUE(near(back.row(16) + 4 * 8, 255, 0, 0));
}

TEST(Win32Codec, DecodesBmpAndGif) {
  // A 2x1 24-bit BMP: red, then blue (rows of 6 bytes padded to 8).
  std::vector<uint8_t> bmp(62, 0);
  const auto le32 = [&bmp](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  le32(2, 62);                                   // file size
  le32(10, 54);                                  // offset of the pixels
  le32(14, 40);                                  // header size
  le32(18, 2);                                   // width
  le32(22, 1);                                   // height
  bmp[26] = 1;                                   // planes
  // Planes and bit depth are 16-bit fields whose high bytes stay zero from the vector's fill, as
  // does the compression field, where zero means uncompressed.
  bmp[28] = 24;                                  // bits a pixel
  le32(34, 8);                                   // pixel bytes
  const uint8_t row[] = {0, 0, 255, 255, 0, 0};  // B, G, R twice
  std::copy(row, row + 6, bmp.begin() + 54);
  // A 1x1 GIF whose one pixel is red.
  const uint8_t gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                         0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
                         0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  Image image;
  std::string error;
  ASSERT_TRUE(decodeImage(bmp.data(), bmp.size(), image, &error)) << error;
  ASSERT_EQ(image.width, 2);
  ASSERT_EQ(image.height, 1);
  // The value reads as alpha, red, green, blue from the top byte down. A 24-bit BMP stores no
  // alpha, so the decoder has to supply 255.
  EXPECT_EQ(image.argbAt(0, 0), 0xFFFF0000u);
  EXPECT_EQ(image.argbAt(1, 0), 0xFF0000FFu);
  // The same Image is passed while it still holds the 2x1 picture, so the width of 1 also shows
  // that decoding replaces earlier contents.
  ASSERT_TRUE(decodeImage(gif, sizeof gif, image, &error)) << error;
  ASSERT_EQ(image.width, 1);
  EXPECT_EQ(image.argbAt(0, 0), 0xFFFF0000u);
}

TEST(Win32Codec, RefusesWhatIsNotAnImage) {
  std::vector<uint8_t> png;
  ASSERT_TRUE(encodePng(patternImage(16, 16), png));
  const std::vector<uint8_t> raw(64 * 4, 0x7f);
  const std::string text = "definitely not a picture";
  // The cases hold plain pointers into png, raw and text, so those must stay alive and unresized
  // through the loop. The cut at 40 bytes leaves the 8 byte signature, the 25 byte IHDR chunk and
  // 7 bytes more: the size is known, but no pixel is.
  struct Case {
    const char* what;
    const uint8_t* data;
    size_t length;
  } cases[] = {
      {"no bytes", nullptr, 0},
      {"raw pixels", raw.data(), raw.size()},
      {"text", reinterpret_cast<const uint8_t*>(text.data()), text.size()},
      {"a GIF signature alone", reinterpret_cast<const uint8_t*>("GIF89a"), 6},
      {"a PNG cut after its header", png.data(), 40},
      {"a PNG cut in its pixel data", png.data(), png.size() * 2 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    std::string error;
    EXPECT_FALSE(decodeImage(c.data, c.length, image, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(image.empty());
  }
}

TEST(Win32Codec, RefusesPicturesNoEncoderTakes) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(encodePng(Image(), out, &error));
  // Sides past kMaxJpegSide, the limit of every platform's JPEG encoder.
  for (auto size : {std::pair<int, int>{65501, 1}, {1, 65501}, {65535, 1}, {70000, 1}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    // 65535 still fits the 16-bit size fields of a JPEG and 70000 does not; both have to fail with
    // the message that names the limit, as does a side just one past it, in either direction.
    EXPECT_FALSE(encodeJpeg(Image(size.first, size.second), 90, out, &error));
    EXPECT_NE(error.find("65500"), std::string::npos) << error;
  }
  ASSERT_TRUE(encodeJpeg(Image(kMaxJpegSide, 1), 90, out, &error)) << error;
  Image decoded;
  ASSERT_TRUE(decodeImage(out.data(), out.size(), decoded, &error)) << error;
  EXPECT_EQ(decoded.width, kMaxJpegSide);
  EXPECT_FALSE(encodeJpeg(patternImage(2, 2), 0, out, &error));
}

TEST(Win32Codec, WorksFromManyThreadsWithGdiplusStartedAndStoppedUnderneath) {
  const Image source = patternImage(50, 40);
  // One int for each thread: distinct elements can be written at once without a lock, which the
  // packed bits of a vector<bool> would not allow.
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        std::vector<uint8_t> file;
        Image back;
        if (encodePng(source, file) && decodeImage(file.data(), file.size(), back) &&
            back.pixels == source.pixels) {
          ++ok[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < ok.size(); ++t) EXPECT_EQ(ok[t], 10) << "thread " << t;

  // Held across calls by a host, GDI+ stays started; the codec works the same.
  ASSERT_TRUE(win32::retainGdiplus());
  std::vector<uint8_t> file;
  // EXPECT and not ASSERT, so that a failed encode still reaches the release that pairs with the
  // retain above.
  EXPECT_TRUE(encodePng(source, file));
  win32::releaseGdiplus();
  // Decoding comes after the release, so it runs without the host's hold.
  Image back;
  EXPECT_TRUE(decodeImage(file.data(), file.size(), back));
}

}  // namespace
}  // namespace dcap
