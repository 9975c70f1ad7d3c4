#include "common/codec.h"

// clang-format off
// jpeglib.h needs FILE declared before it.
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <dirent.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace dcap {
namespace {

// ------------------------------------------------------------ fixtures ---

// Every pixel differs from its neighbours in all four channels, so a swapped
// channel, a flipped row or a shifted column shows up.
Image patternImage(int32_t width, int32_t height) {
  Image image(width, height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = image.row(y) + static_cast<size_t>(x) * 4;
      p[0] = static_cast<uint8_t>(x * 37 + y * 11);
      p[1] = static_cast<uint8_t>(x * 5 + y * 71 + 3);
      p[2] = static_cast<uint8_t>(x * 101 ^ y * 13);
      p[3] = static_cast<uint8_t>((x + y) % 4 == 0 ? 0 : x * 29 + y * 3);
    }
  }
  return image;
}

// A smooth picture (what JPEG is made for), fully opaque.
Image smoothImage(int32_t width, int32_t height) {
  Image image(width, height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = image.row(y) + static_cast<size_t>(x) * 4;
      p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
      p[2] = static_cast<uint8_t>(128 + (x - y) / 4);
      p[3] = 255;
    }
  }
  return image;
}

std::vector<uint8_t> pngOf(const Image& image) {
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_TRUE(encodePng(image, file, &error)) << error;
  return file;
}

std::vector<uint8_t> jpegOf(const Image& image, int quality = kDefaultJpegQuality) {
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_TRUE(encodeJpeg(image, quality, file, &error)) << error;
  return file;
}

// A PNG written by libpng's own simplified writer, in any of its formats.
std::vector<uint8_t> libpngFile(uint32_t width, uint32_t height, uint32_t format,
                                const std::vector<uint8_t>& pixels,
                                const std::vector<uint8_t>& colormap = {}) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = width;
  png.height = height;
  png.format = format;
  png.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
  png_alloc_size_t size = 0;
  const void* map = colormap.empty() ? nullptr : colormap.data();
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, pixels.data(), 0, map));
  std::vector<uint8_t> file(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, file.data(), &size, 0, pixels.data(), 0, map));
  file.resize(size);
  return file;
}

// A JPEG written by TurboJPEG from pixels in another layout (grey, CMYK).
std::vector<uint8_t> turboJpegFile(const std::vector<uint8_t>& pixels, int width, int height,
                                   int pixelFormat, int subsampling, int flags = 0) {
  tjhandle encoder = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(encoder, pixels.data(), width, 0, height, pixelFormat, &buffer, &size,
                        subsampling, 95, flags),
            0)
      << tjGetErrorStr2(encoder);
  std::vector<uint8_t> file(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(encoder);
  return file;
}

// An arithmetic-coded JPEG of one colour, written with the libjpeg API
// (TurboJPEG does not write them).
std::vector<uint8_t> arithmeticJpegFile(int width, int height, uint8_t grey) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  cinfo.arith_code = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3, grey);
  JSAMPROW rows[1] = {row.data()};
  for (int y = 0; y < height; ++y) jpeg_write_scanlines(&cinfo, rows, 1);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> file(buffer, buffer + size);
  free(buffer);
  return file;
}

void putLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}

// A BMP file with a 40-byte info header: `palette` holds B, G, R, 0 quads,
// `rows` the pixel rows as stored, each padded to 4 bytes.
std::vector<uint8_t> bmpFile(int32_t width, int32_t height, uint16_t bitsPerPixel,
                             const std::vector<uint8_t>& palette,
                             const std::vector<uint8_t>& rows) {
  const uint32_t offset = 14 + 40 + static_cast<uint32_t>(palette.size());
  std::vector<uint8_t> file = {'B', 'M'};
  putLe32(file, offset + static_cast<uint32_t>(rows.size()));
  putLe32(file, 0);
  putLe32(file, offset);
  putLe32(file, 40);
  putLe32(file, static_cast<uint32_t>(width));
  putLe32(file, static_cast<uint32_t>(height));  // negative: rows stored top down
  putLe16(file, 1);                              // planes
  putLe16(file, bitsPerPixel);
  putLe32(file, 0);  // no compression
  putLe32(file, static_cast<uint32_t>(rows.size()));
  putLe32(file, 2835);
  putLe32(file, 2835);
  putLe32(file, static_cast<uint32_t>(palette.size() / 4));
  putLe32(file, 0);
  file.insert(file.end(), palette.begin(), palette.end());
  file.insert(file.end(), rows.begin(), rows.end());
  return file;
}

// 3 x 2, 24 bits, bottom-up: the first stored row is the bottom one.
std::vector<uint8_t> bmp24Fixture() {
  const std::vector<uint8_t> rows = {
      // bottom row: blue, green, red (stored B, G, R), 3 bytes of padding
      255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0,
      // top row: white, black, (R 10, G 20, B 30)
      255, 255, 255, 0, 0, 0, 30, 20, 10, 0, 0, 0};
  return bmpFile(3, 2, 24, {}, rows);
}

// Collects what giflib's writer produces.
int appendGifBytes(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  int transparentIndex = -1;
  std::vector<GifColorType> localColors;  // empty: the global table
  std::vector<uint8_t> indices;           // width * height, top-down
};

// A GIF written by giflib's encoder: logical screen, global colour table and
// the frames in order.
std::vector<uint8_t> gifFile(int screenWidth, int screenHeight,
                             const std::vector<GifColorType>& globalColors,
                             const std::vector<GifFrame>& frames) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, appendGifBytes, &error);
  EXPECT_NE(gif, nullptr);
  EGifSetGifVersion(gif, true);
  ColorMapObject* global =
      GifMakeMapObject(static_cast<int>(globalColors.size()), globalColors.data());
  EXPECT_EQ(EGifPutScreenDesc(gif, screenWidth, screenHeight, 8, 0, global), GIF_OK);
  for (const GifFrame& frame : frames) {
    if (frame.transparentIndex >= 0) {
      const GifByteType control[4] = {0x01, 0, 0, static_cast<GifByteType>(frame.transparentIndex)};
      EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control), GIF_OK);
    }
    ColorMapObject* local = nullptr;
    if (!frame.localColors.empty()) {
      local =
          GifMakeMapObject(static_cast<int>(frame.localColors.size()), frame.localColors.data());
    }
    EXPECT_EQ(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height,
                               frame.interlaced, local),
              GIF_OK);
    std::vector<int> order;  // rows in the order the file holds them
    if (frame.interlaced) {
      for (int y = 0; y < frame.height; y += 8) order.push_back(y);
      for (int y = 4; y < frame.height; y += 8) order.push_back(y);
      for (int y = 2; y < frame.height; y += 4) order.push_back(y);
      for (int y = 1; y < frame.height; y += 2) order.push_back(y);
    } else {
      for (int y = 0; y < frame.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> line(frame.indices.begin() + y * frame.width,
                                     frame.indices.begin() + (y + 1) * frame.width);
      EXPECT_EQ(EGifPutLine(gif, line.data(), frame.width), GIF_OK);
    }
    if (local != nullptr) GifFreeMapObject(local);
  }
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(global);
  return out;
}

const std::vector<GifColorType> kGifColors = {{0, 0, 0},       {255, 0, 0},  {0, 255, 0},
                                              {0, 0, 255},     {10, 20, 30}, {200, 150, 100},
                                              {255, 255, 255}, {1, 2, 3}};

// 6 x 4 over the global table, then a second frame of another colour that a
// decoder must not show.
std::vector<uint8_t> gifFixture() {
  GifFrame first;
  first.width = 6;
  first.height = 4;
  for (int i = 0; i < 24; ++i) first.indices.push_back(static_cast<uint8_t>(i % 8));
  GifFrame second = first;
  second.indices.assign(24, 6);
  return gifFile(6, 4, kGifColors, {first, second});
}

uint32_t readBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Rewrites the size in a PNG's header chunk, with a matching checksum.
std::vector<uint8_t> withPngSize(std::vector<uint8_t> file, uint32_t width, uint32_t height) {
  putBe32(&file[16], width);
  putBe32(&file[20], height);
  putBe32(&file[29], static_cast<uint32_t>(crc32(0, &file[12], 17)));
  return file;
}

// Rewrites the size in a JPEG's frame header.
std::vector<uint8_t> withJpegSize(std::vector<uint8_t> file, uint16_t width, uint16_t height) {
  size_t pos = 2;
  while (pos + 9 < file.size() && file[pos] == 0xFF) {
    const uint8_t marker = file[pos + 1];
    if ((marker >= 0xC0 && marker <= 0xC2) || marker == 0xC9 || marker == 0xCA) {
      file[pos + 5] = static_cast<uint8_t>(height >> 8);
      file[pos + 6] = static_cast<uint8_t>(height);
      file[pos + 7] = static_cast<uint8_t>(width >> 8);
      file[pos + 8] = static_cast<uint8_t>(width);
      return file;
    }
    pos += 2 + ((file[pos + 2] << 8) | file[pos + 3]);
  }
  ADD_FAILURE() << "no frame header";
  return file;
}

uint32_t pixelAt(const Image& image, int32_t x, int32_t y) {
  const uint8_t* p = image.row(y) + static_cast<size_t>(x) * 4;
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// ---------------------------------------------------------------- PNG ----

TEST(EncodePng, RoundTripsEveryByteIncludingAlpha) {
  for (auto size : {std::pair<int, int>{1, 1}, {3, 2}, {17, 5}, {1000, 3}, {2, 300}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    const Image source = patternImage(size.first, size.second);
    const std::vector<uint8_t> file = pngOf(source);
    Image decoded;
    std::string error;
    ASSERT_TRUE(decodeImage(file.data(), file.size(), decoded, &error)) << error;
    EXPECT_EQ(decoded.width, source.width);
    EXPECT_EQ(decoded.height, source.height);
    // Colour under alpha 0 survives too: the writer stores straight RGBA.
    EXPECT_EQ(decoded.pixels, source.pixels);
  }
}

TEST(EncodePng, WritesAn8BitRgbaFileThatLibpngReadsBack) {
  Image source = patternImage(40, 7);
  // The stitched page's last columns are transparent: they must stay so.
  for (int32_t y = 0; y < source.height; ++y) {
    std::memset(source.row(y) + 20 * 4, 0, 20 * 4);
  }
  const std::vector<uint8_t> file = pngOf(source);
  ASSERT_GE(file.size(), 33u);
  EXPECT_EQ(std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(std::memcmp(&file[12], "IHDR", 4), 0);
  EXPECT_EQ(readBe32(&file[16]), 40u);
  EXPECT_EQ(readBe32(&file[20]), 7u);
  EXPECT_EQ(file[24], 8) << "bit depth";
  EXPECT_EQ(file[25], 6) << "colour type: RGB with alpha";

  // An independent reader sees the same pixels.
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&png, file.data(), file.size()));
  png.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
  ASSERT_TRUE(png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(pixels, source.pixels);
}

TEST(EncodePng, WritesPagesTallerThanLibpngsDefaultLimit) {
  // libpng refuses sides over 1,000,000 pixels unless its limits are raised.
  const Image tall(1, 1000001);
  const std::vector<uint8_t> file = pngOf(tall);
  ASSERT_GE(file.size(), 24u);
  EXPECT_EQ(readBe32(&file[20]), 1000001u);
}

TEST(EncodePng, RefusesImagesWithoutPixelsOrWithAShortBuffer) {
  std::vector<uint8_t> file = {1, 2, 3};
  std::string error;
  EXPECT_FALSE(encodePng(Image(), file, &error));
  EXPECT_FALSE(error.empty());

  Image shortBuffer(4, 4);
  shortBuffer.pixels.resize(10);
  error.clear();
  EXPECT_FALSE(encodePng(shortBuffer, file, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(encodeJpeg(shortBuffer, 90, file, &error));
}

TEST(DecodeImage, ReadsPngsOfOtherColourTypes) {
  // Grey: R = G = B, opaque.
  {
    const std::vector<uint8_t> file = libpngFile(3, 1, PNG_FORMAT_GRAY, {0, 77, 255});
    Image image;
    ASSERT_TRUE(decodeImage(file.data(), file.size(), image));
    EXPECT_EQ(image.pixels,
              (std::vector<uint8_t>{0, 0, 0, 255, 77, 77, 77, 255, 255, 255, 255, 255}));
  }
  // RGB without alpha: opaque.
  {
    const std::vector<uint8_t> file = libpngFile(2, 1, PNG_FORMAT_RGB, {1, 2, 3, 4, 5, 6});
    Image image;
    ASSERT_TRUE(decodeImage(file.data(), file.size(), image));
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  }
  // Palette with per-entry transparency.
  {
    const std::vector<uint8_t> colormap = {255, 0, 0, 255, 0, 0, 255, 128, 9, 9, 9, 0};
    const std::vector<uint8_t> file =
        libpngFile(3, 1, PNG_FORMAT_RGBA_COLORMAP, {2, 0, 1}, colormap);
    Image image;
    ASSERT_TRUE(decodeImage(file.data(), file.size(), image));
    ASSERT_EQ(image.width, 3);
    EXPECT_EQ(pixelAt(image, 0, 0) & 0xFF, 0u) << "fully transparent entry";
    EXPECT_EQ(pixelAt(image, 1, 0), 0xFF0000FFu);
    EXPECT_EQ(pixelAt(image, 2, 0) & 0xFF, 128u);
  }
}

// ---------------------------------------------------------------- JPEG ---

TEST(EncodeJpeg, RoundTripsCloselyAndDropsAlpha) {
  Image source = smoothImage(64, 48);
  for (size_t i = 3; i < source.pixels.size(); i += 4) source.pixels[i] = 17;  // translucent
  const std::vector<uint8_t> file = jpegOf(source);
  ASSERT_GE(file.size(), 4u);
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0xD8);
  Image decoded;
  std::string error;
  ASSERT_TRUE(decodeImage(file.data(), file.size(), decoded, &error)) << error;
  ASSERT_EQ(decoded.width, 64);
  ASSERT_EQ(decoded.height, 48);
  double total = 0;
  int worst = 0;
  for (size_t i = 0; i < source.pixels.size(); ++i) {
    if (i % 4 == 3) {
      ASSERT_EQ(decoded.pixels[i], 255) << "a JPEG has no alpha";
      continue;
    }
    const int d = std::abs(decoded.pixels[i] - source.pixels[i]);
    total += d;
    worst = std::max(worst, d);
  }
  EXPECT_LT(total / (64 * 48 * 3), 2.0);
  EXPECT_LT(worst, 24);
}

TEST(EncodeJpeg, QualityTradesSizeAndRangeIsChecked) {
  const Image source = patternImage(64, 64);
  EXPECT_LT(jpegOf(source, 20).size(), jpegOf(source, 95).size());
  std::vector<uint8_t> file;
  std::string error;
  for (int quality : {0, -5, 101}) {
    SCOPED_TRACE(quality);
    EXPECT_FALSE(encodeJpeg(source, quality, file, &error));
    EXPECT_NE(error.find("quality"), std::string::npos) << error;
  }
  EXPECT_TRUE(encodeJpeg(source, 1, file, &error));
  EXPECT_TRUE(encodeJpeg(source, 100, file, &error));
}

TEST(EncodeJpeg, SidesStopAtTheLibrarysLimit) {
  std::vector<uint8_t> file;
  std::string error;
  for (auto size : {std::pair<int, int>{1, 65501}, {65501, 1}, {1, 65535}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    file.assign(3, 7);
    EXPECT_FALSE(encodeJpeg(Image(size.first, size.second), 90, file, &error));
    EXPECT_NE(error.find("65500"), std::string::npos) << error;
    EXPECT_EQ(file.size(), 3u) << "nothing written on failure";
  }
  ASSERT_TRUE(encodeJpeg(Image(1, kMaxJpegSide), 90, file, &error)) << error;
  Image decoded;
  ASSERT_TRUE(decodeImage(file.data(), file.size(), decoded, &error)) << error;
  EXPECT_EQ(decoded.height, 65500);
}

TEST(DecodeImage, ReadsGreyProgressiveAndCmykJpegs) {
  // Grey.
  {
    const std::vector<uint8_t> grey(16 * 8, 200);
    const std::vector<uint8_t> file = turboJpegFile(grey, 16, 8, TJPF_GRAY, TJSAMP_GRAY);
    Image image;
    ASSERT_TRUE(decodeImage(file.data(), file.size(), image));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(image.pixels[c], 200, 2);
    EXPECT_EQ(image.pixels[3], 255);
  }
  // Progressive.
  {
    const Image source = smoothImage(32, 32);
    const std::vector<uint8_t> file =
        turboJpegFile(source.pixels, 32, 32, TJPF_RGBA, TJSAMP_444, TJFLAG_PROGRESSIVE);
    Image image;
    std::string error;
    ASSERT_TRUE(decodeImage(file.data(), file.size(), image, &error)) << error;
    EXPECT_NEAR(image.pixels[(31 * 32 + 31) * 4], source.pixels[(31 * 32 + 31) * 4], 6);
  }
  // CMYK (written inverted, with Adobe's marker): no ink is white, full cyan
  // is (0, 255, 255), full black is black.
  {
    std::vector<uint8_t> cmyk;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 24; ++x) {
        const int band = x / 8;
        const uint8_t c = band == 1 ? 255 : 0;
        const uint8_t k = band == 2 ? 255 : 0;
        // TurboJPEG's CMYK input is stored inverted, as Adobe writes it.
        cmyk.insert(cmyk.end(),
                    {static_cast<uint8_t>(255 - c), 255, 255, static_cast<uint8_t>(255 - k)});
      }
    }
    const std::vector<uint8_t> file = turboJpegFile(cmyk, 24, 8, TJPF_CMYK, TJSAMP_444);
    Image image;
    std::string error;
    ASSERT_TRUE(decodeImage(file.data(), file.size(), image, &error)) << error;
    const uint32_t expected[3] = {0xFFFFFFFFu, 0x00FFFFFFu, 0x000000FFu};
    for (int band = 0; band < 3; ++band) {
      const uint32_t got = pixelAt(image, band * 8 + 4, 4);
      for (int shift : {24, 16, 8}) {
        EXPECT_NEAR(static_cast<int>((got >> shift) & 0xFF),
                    static_cast<int>((expected[band] >> shift) & 0xFF), 8)
            << "band " << band << " channel " << shift;
      }
    }
  }
}

TEST(DecodeImage, KeepsJpegsWithDamageTheDecoderGetsPast) {
  // Stray bytes before the end marker: viewers show such files, and so must
  // the decoder, with the same pixels.
  const std::vector<uint8_t> clean = jpegOf(smoothImage(32, 16));
  std::vector<uint8_t> stray(clean.begin(), clean.end() - 2);
  stray.insert(stray.end(), {0x12, 0x34, 0x56, 0xFF, 0xD9});
  Image expected;
  Image image;
  std::string error;
  ASSERT_TRUE(decodeImage(clean.data(), clean.size(), expected, &error)) << error;
  ASSERT_TRUE(decodeImage(stray.data(), stray.size(), image, &error)) << error;
  EXPECT_EQ(image.pixels, expected.pixels);
}

// ---------------------------------------------------------------- BMP ----

TEST(DecodeImage, ReadsBottomUp24BitBmp) {
  const std::vector<uint8_t> file = bmp24Fixture();
  Image image;
  std::string error;
  ASSERT_TRUE(decodeImage(file.data(), file.size(), image, &error)) << error;
  ASSERT_EQ(image.width, 3);
  ASSERT_EQ(image.height, 2);
  EXPECT_EQ(pixelAt(image, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(pixelAt(image, 1, 0), 0x000000FFu);
  EXPECT_EQ(pixelAt(image, 2, 0), 0x0A141EFFu);
  EXPECT_EQ(pixelAt(image, 0, 1), 0x0000FFFFu);
  EXPECT_EQ(pixelAt(image, 1, 1), 0x00FF00FFu);
  EXPECT_EQ(pixelAt(image, 2, 1), 0xFF0000FFu);
}

TEST(DecodeImage, ReadsTopDownPalettedBmp) {
  const std::vector<uint8_t> palette = {0, 0, 0, 0, 255, 255, 255, 0, 50, 100, 150, 0};
  const std::vector<uint8_t> rows = {2, 1, 0, 0,  // top row: indices 2, 1 and padding
                                     0, 2, 0, 0};
  const std::vector<uint8_t> file = bmpFile(2, -2, 8, palette, rows);
  Image image;
  std::string error;
  ASSERT_TRUE(decodeImage(file.data(), file.size(), image, &error)) << error;
  ASSERT_EQ(image.height, 2);
  EXPECT_EQ(pixelAt(image, 0, 0), 0x966432FFu);
  EXPECT_EQ(pixelAt(image, 1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(pixelAt(image, 0, 1), 0x000000FFu);
  EXPECT_EQ(pixelAt(image, 1, 1), 0x966432FFu);
}

// ---------------------------------------------------------------- GIF ----

TEST(DecodeImage, ReadsTheFirstGifFrameOnly) {
  const std::vector<uint8_t> file = gifFixture();
  Image image;
  std::string error;
  ASSERT_TRUE(decodeImage(file.data(), file.size(), image, &error)) << error;
  ASSERT_EQ(image.width, 6);
  ASSERT_EQ(image.height, 4);
  for (int i = 0; i < 24; ++i) {
    const GifColorType& c = kGifColors[i % 8];
    const uint32_t expected = (static_cast<uint32_t>(c.Red) << 24) |
                              (static_cast<uint32_t>(c.Green) << 16) |
                              (static_cast<uint32_t>(c.Blue) << 8) | 0xFF;
    EXPECT_EQ(pixelAt(image, i % 6, i / 6), expected) << "pixel " << i;
  }
}

TEST(DecodeImage, PlacesAnInterlacedTransparentGifFrameOnItsScreen) {
  // A 3 x 11 frame at (2, 1) on a 6 x 13 screen, with its own colour table,
  // interlaced, index 0 transparent; each row holds its own row number.
  GifFrame frame;
  frame.left = 2;
  frame.top = 1;
  frame.width = 3;
  frame.height = 11;
  frame.interlaced = true;
  frame.transparentIndex = 0;
  for (int i = 0; i < 16; ++i) {
    frame.localColors.push_back({static_cast<GifByteType>(i * 10), 7, 9});
  }
  for (int y = 0; y < frame.height; ++y) {
    frame.indices.insert(frame.indices.end(),
                         {static_cast<uint8_t>(y + 1), 0, static_cast<uint8_t>(y + 1)});
  }
  const std::vector<uint8_t> file = gifFile(6, 13, kGifColors, {frame});
  Image image;
  std::string error;
  ASSERT_TRUE(decodeImage(file.data(), file.size(), image, &error)) << error;
  ASSERT_EQ(image.width, 6);
  ASSERT_EQ(image.height, 13);
  for (int32_t y = 0; y < 13; ++y) {
    for (int32_t x = 0; x < 6; ++x) {
      const bool inFrame = x >= 2 && x < 5 && y >= 1 && y < 12;
      const bool painted = inFrame && x != 3;
      const uint32_t expected = painted ? (static_cast<uint32_t>(y * 10) << 24) | 0x000709FFu : 0u;
      EXPECT_EQ(pixelAt(image, x, y), expected) << x << "," << y;
    }
  }
}

// ------------------------------------------------------- refused input ---

struct Fixture {
  const char* name;
  std::vector<uint8_t> file;
};

std::vector<Fixture> validFixtures() {
  return {{"png", pngOf(patternImage(23, 19))},
          {"jpeg", jpegOf(smoothImage(40, 40))},
          {"progressive jpeg", turboJpegFile(smoothImage(24, 24).pixels, 24, 24, TJPF_RGBA,
                                             TJSAMP_420, TJFLAG_PROGRESSIVE)},
          {"gif", gifFixture()},
          {"bmp", bmp24Fixture()}};
}

TEST(DecodeImage, RefusesTruncatedFiles) {
  for (const Fixture& fixture : validFixtures()) {
    SCOPED_TRACE(fixture.name);
    const size_t n = fixture.file.size();
    // Inside the header, half way, and one byte short of the picture data.
    size_t lastDataByte = n - 1;
    if (std::string(fixture.name) == "png") lastDataByte = n - 12 - 1;  // before IEND
    if (std::string(fixture.name).find("jpeg") != std::string::npos) lastDataByte = n - 2;
    if (std::string(fixture.name) == "gif") {
      // Inside the first frame's data: its descriptor follows the 13-byte
      // screen header and the 8-entry colour table.
      ASSERT_EQ(fixture.file[13 + 24], ',');
      lastDataByte = 13 + 24 + 10 + 4;
    }
    for (size_t cut : {size_t{1}, size_t{12}, size_t{30}, n / 2, lastDataByte}) {
      SCOPED_TRACE(cut);
      Image image;
      std::string error;
      EXPECT_FALSE(decodeImage(fixture.file.data(), cut, image, &error));
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(DecodeImage, RefusesBytesThatAreNoImage) {
  const std::vector<uint8_t> rawCapture = patternImage(8, 8).pixels;  // no file header
  std::vector<uint8_t> noise(4096);
  uint32_t seed = 12345;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  std::vector<uint8_t> pngSignatureThenNoise = noise;
  std::memcpy(pngSignatureThenNoise.data(), "\x89PNG\r\n\x1a\n", 8);
  std::vector<uint8_t> jpegMarkerThenNoise = noise;
  std::memcpy(jpegMarkerThenNoise.data(), "\xff\xd8\xff\xe0", 4);
  std::vector<uint8_t> gifSignatureThenNoise = noise;
  std::memcpy(gifSignatureThenNoise.data(), "GIF89a", 6);
  std::vector<uint8_t> bmpSignatureThenNoise = noise;
  std::memcpy(bmpSignatureThenNoise.data(), "BM", 2);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"raw capture block", rawCapture},
      {"noise", noise},
      {"png signature, then noise", pngSignatureThenNoise},
      {"jpeg marker, then noise", jpegMarkerThenNoise},
      {"gif signature, then noise", gifSignatureThenNoise},
      {"bmp signature, then noise", bmpSignatureThenNoise},
      {"one byte", {0x89}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Image image;
    std::string error;
    EXPECT_FALSE(decodeImage(bytes.data(), bytes.size(), image, &error));
    EXPECT_FALSE(error.empty());
  }
  Image image;
  EXPECT_FALSE(decodeImage(nullptr, 0, image));
  EXPECT_FALSE(decodeImage(noise.data(), 0, image));
}

TEST(DecodeImage, RefusesHeadersAnnouncingHugePicturesBeforeAllocating) {
  std::vector<uint8_t> hugeGif = gifFixture();
  hugeGif[6] = hugeGif[7] = hugeGif[8] = hugeGif[9] = 0xFF;  // 65535 x 65535 screen
  std::vector<uint8_t> hugeBmp = bmp24Fixture();
  hugeBmp[18] = 0x40;  // width 0x9C40 = 40000
  hugeBmp[19] = 0x9C;
  hugeBmp[22] = 0x40;  // height 40000
  hugeBmp[23] = 0x9C;
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool byOurLimit;  // false: the library refuses the header first
  };
  const std::vector<Case> cases = {
      {"png 100000 x 100000", withPngSize(pngOf(patternImage(4, 4)), 100000, 100000), true},
      {"png 2^31 x 1", withPngSize(pngOf(patternImage(4, 4)), 0x80000000u, 1), false},
      {"jpeg 30000 x 30000", withJpegSize(jpegOf(smoothImage(16, 16)), 30000, 30000), true},
      {"gif 65535 x 65535", hugeGif, true},
      {"bmp 40000 x 40000", hugeBmp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    std::string error;
    EXPECT_FALSE(decodeImage(c.file.data(), c.file.size(), image, &error));
    EXPECT_FALSE(error.empty());
    // The size check runs on the header, before any pixel memory exists.
    if (c.byOurLimit) {
      EXPECT_NE(error.find("limit"), std::string::npos) << error;
    }
  }
  // Within the limit the header passes, and the picture fails on its data:
  // a 16 x 16 picture's data does not fill 4000 x 3000 pixels.
  const std::vector<uint8_t> bigJpeg = withJpegSize(jpegOf(smoothImage(16, 16)), 4000, 3000);
  Image image;
  std::string error;
  EXPECT_FALSE(decodeImage(bigJpeg.data(), bigJpeg.size(), image, &error));
  EXPECT_EQ(error.find("limit"), std::string::npos) << error;
}

// A PNG written by libpng's row writer from rows as the file stores them,
// with a gAMA chunk only when `gamma` (libpng's fixed point, 100000 = 1.0)
// is given.
std::vector<uint8_t> rowWriterPng(uint32_t width, uint32_t height, int depth, int colorType,
                                  bool interlaced, const std::vector<uint8_t>& rows,
                                  int gamma = 0) {
  struct Sink {
    static void write(png_structp png, png_bytep data, size_t length) {
      auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
      out->insert(out->end(), data, data + length);
    }
    static void flush(png_structp) {}
  };
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng could not write the fixture";
    png_destroy_write_struct(&png, &info);
    return out;
  }
  png_set_write_fn(png, &out, Sink::write, Sink::flush);
  png_set_IHDR(png, info, width, height, depth, colorType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  if (gamma > 0) png_set_gAMA_fixed(png, info, gamma);
  png_write_info(png, info);
  const size_t rowBytes = rows.size() / height;
  std::vector<png_bytep> pointers;
  for (uint32_t y = 0; y < height; ++y) {
    pointers.push_back(const_cast<png_bytep>(rows.data() + y * rowBytes));
  }
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<uint8_t> grey16Png(const std::vector<uint16_t>& samples, int gamma = 0) {
  std::vector<uint8_t> row;
  for (uint16_t v : samples) {
    row.push_back(static_cast<uint8_t>(v >> 8));
    row.push_back(static_cast<uint8_t>(v));
  }
  return rowWriterPng(static_cast<uint32_t>(samples.size()), 1, 16, PNG_COLOR_TYPE_GRAY, false, row,
                      gamma);
}

TEST(DecodeImage, ReadsInterlacedPngs) {
  const Image source = patternImage(13, 11);
  const std::vector<uint8_t> file =
      rowWriterPng(13, 11, 8, PNG_COLOR_TYPE_RGB_ALPHA, true, source.pixels);
  Image image;
  std::string error;
  ASSERT_TRUE(decodeImage(file.data(), file.size(), image, &error)) << error;
  EXPECT_EQ(image.pixels, source.pixels);
}

TEST(DecodeImage, Scales16BitPngsWithoutGammaUnlessTheFileStatesIt) {
  const std::vector<uint16_t> samples = {0x0000, 0x4000, 0x8000, 0xC000, 0xFFFF};
  {
    const std::vector<uint8_t> file = grey16Png(samples);
    Image image;
    std::string error;
    ASSERT_TRUE(decodeImage(file.data(), file.size(), image, &error)) << error;
    ASSERT_EQ(image.width, 5);
    // Nearest 8-bit value: v * 255 / 65535, rounded.
    const uint8_t expected[] = {0, 64, 128, 191, 255};
    for (int x = 0; x < 5; ++x) {
      SCOPED_TRACE(x);
      const uint8_t* p = image.row(0) + x * 4;
      EXPECT_EQ(p[0], expected[x]);
      EXPECT_EQ(p[1], expected[x]);
      EXPECT_EQ(p[2], expected[x]);
      EXPECT_EQ(p[3], 255);
    }
  }
  // A file that says its samples are linear light (gamma 1.0) is brought to
  // the screen's sRGB encoding: a quarter of full light is far above 64.
  {
    const std::vector<uint8_t> file = grey16Png(samples, 100000);
    Image image;
    ASSERT_TRUE(decodeImage(file.data(), file.size(), image));
    EXPECT_NEAR(image.row(0)[4], 137, 2);
    EXPECT_EQ(image.row(0)[16], 255);
  }
}

// Rewrites the first scan header of a three-component JPEG so that the scan
// names only the first component: the other two get no data at all.
std::vector<uint8_t> withFirstComponentOnly(std::vector<uint8_t> file) {
  for (size_t pos = 2; pos + 4 < file.size(); pos += 2 + ((file[pos + 2] << 8) | file[pos + 3])) {
    if (file[pos + 1] != 0xDA) continue;
    EXPECT_EQ(file[pos + 4], 3);
    file[pos + 3] = 8;  // length: 2 + 1 + 2 + 3
    file[pos + 4] = 1;
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(pos + 7),
               file.begin() + static_cast<std::ptrdiff_t>(pos + 11));
    return file;
  }
  ADD_FAILURE() << "no scan header";
  return file;
}

std::vector<uint8_t> withLe32(std::vector<uint8_t> file, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
  return file;
}

// Hostile files: each is refused with a reason (and `out` is left as it was)
// or, where it is a sound file after all, decoded to what it holds.
TEST(DecodeImage, HostileFilesAreRefusedBeforeTheyCost) {
  const std::vector<uint8_t> twoColours = {0, 0, 255, 0, 0, 255, 0, 0};  // red, green
  GifFrame dot;
  dot.width = dot.height = 1;
  dot.indices = {1};
  const std::vector<uint8_t> jpeg = jpegOf(smoothImage(16, 16));
  const std::vector<uint8_t> progressive =
      turboJpegFile(smoothImage(16, 16).pixels, 16, 16, TJPF_RGBA, TJSAMP_420, TJFLAG_PROGRESSIVE);
  const std::vector<uint8_t> png = pngOf(patternImage(1, 1));
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;  // part of the error; nullptr: decodes
  };
  const std::vector<Case> cases = {
      // A colour table shorter than the indices that the pixels use: the
      // reader would take the missing entries from uninitialised memory.
      {"bmp, 8 bits, 2 colours, index 200", bmpFile(4, 1, 8, twoColours, {0, 1, 200, 1}),
       "colour 200 of a colour table of 2"},
      {"bmp, 4 bits, 2 colours, index 15", bmpFile(2, 1, 4, twoColours, {0x1F, 0, 0, 0}),
       "colour 15"},
      {"bmp, 1 bit, 1 colour, index 1", bmpFile(8, 1, 1, {9, 9, 9, 0}, {0x01, 0, 0, 0}),
       "colour 1"},
      {"bmp, 8 bits, 2 colours, indices 0 and 1", bmpFile(4, 1, 8, twoColours, {0, 1, 1, 0}),
       nullptr},
      // A pixel offset inside the headers leaves no room for a colour table.
      {"bmp, pixel offset inside the header",
       withLe32(bmpFile(4, 1, 8, twoColours, {0, 1, 1, 0}), 10, 30),
       "no room for the colour table"},
      {"bmp, 8 bits, no colour table", bmpFile(4, 1, 8, {}, {0, 0, 0, 0}),
       "no room for the colour table"},
      // Decompression bombs: a small header announcing more than the limit.
      {"jpeg 16384 x 16384", withJpegSize(jpeg, 16384, 16384), "limit"},
      {"jpeg 64758 x 3328", withJpegSize(jpeg, 64758, 3328), "limit"},
      {"png 16384 x 16384", withPngSize(png, 16384, 16384), "limit"},
      {"gif, 16384 x 16384 screen", gifFile(16384, 16384, kGifColors, {dot}), "limit"},
      {"png 16384 x 8193, one pixel more than the limit", withPngSize(png, 16384, 8193), "limit"},
      // Within the limit, but the file cannot hold such a picture.
      {"png 16384 x 8192 from 1 pixel of data", withPngSize(png, 16384, 8192), "cannot hold"},
      {"jpeg 16384 x 8192 from 16 x 16 of data", withJpegSize(jpeg, 16384, 8192), "too few"},
      {"progressive jpeg 16384 x 8192", withJpegSize(progressive, 16384, 8192), "too few"},
      {"jpeg 2000 x 2000 from 16 x 16 of data", withJpegSize(jpeg, 2000, 2000), "too few"},
      {"jpeg whose scan leaves out two of its three components", withFirstComponentOnly(jpeg),
       "no data for colour component 2"},
      {"gif, 16384 x 8192 screen around a 1 x 1 frame", gifFile(16384, 8192, kGifColors, {dot}),
       "mostly outside its first frame"},
      // Arithmetic coding may code a blank page in a hundred bytes or so: no
      // data bound can tell it from a bomb, and it is a sound file.
      {"arithmetic-coded blank 2048 x 1024 page", arithmeticJpegFile(2048, 1024, 255), nullptr},
      // ... so such files have a lower limit of their own.
      {"arithmetic-coded 4097 x 4096", withJpegSize(arithmeticJpegFile(16, 16, 9), 4097, 4096),
       "for that coding"},
      // A small screen around a small frame is an ordinary file.
      {"gif, 300 x 200 screen around a 1 x 1 frame", gifFile(300, 200, kGifColors, {dot}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(2, 2);
    image.pixels.assign(16, 0xAB);
    std::string error;
    const bool ok = decodeImage(c.file.data(), c.file.size(), image, &error);
    if (c.reason == nullptr) {
      EXPECT_TRUE(ok) << error;
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(image.width, 2) << "a refused file leaves the picture as it was";
    EXPECT_EQ(image.pixels, std::vector<uint8_t>(16, 0xAB));
  }

  // The accepted short table decodes to its own colours.
  Image image;
  const std::vector<uint8_t> shortTable = bmpFile(4, 1, 8, twoColours, {0, 1, 1, 0});
  ASSERT_TRUE(decodeImage(shortTable.data(), shortTable.size(), image));
  EXPECT_EQ(pixelAt(image, 0, 0), 0xFF0000FFu);
  EXPECT_EQ(pixelAt(image, 1, 0), 0x00FF00FFu);
}

// The inputs under fuzz/regressions (the fuzzers' past finds and the
// hostile images above as files) also run here, so that the sanitizer build
// of the unit tests checks them without a fuzzing toolchain.
TEST(DecodeImage, FuzzRegressionInputsAreRefusedOrDecodedWhole) {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.rfind('/') + 1) + "../../fuzz/regressions";
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) GTEST_SKIP() << "no " << dir;
  std::vector<std::string> names;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(folder);
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::ifstream in(dir + "/" + name, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    Image image;
    std::string error;
    if (decodeImage(file.data(), file.size(), image, &error)) {
      EXPECT_EQ(image.pixels.size(), image.stride() * static_cast<size_t>(image.height));
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// Damaged copies of every fixture (cut at each length, bytes overwritten at
// many places) must be refused or give a consistent picture, never crash or
// read out of bounds; the sanitizer build checks the latter.
TEST(DecodeImage, SurvivesDamagedFiles) {
  for (const Fixture& fixture : validFixtures()) {
    SCOPED_TRACE(fixture.name);
    const std::vector<uint8_t>& file = fixture.file;
    for (size_t cut = 0; cut < file.size(); ++cut) {
      Image image;
      if (decodeImage(file.data(), cut, image)) {
        EXPECT_EQ(image.pixels.size(), image.stride() * static_cast<size_t>(image.height));
      }
    }
    uint32_t seed = 99;
    for (int round = 0; round < 400; ++round) {
      std::vector<uint8_t> damaged = file;
      const int edits = 1 + round % 4;
      for (int e = 0; e < edits; ++e) {
        seed = seed * 1664525 + 1013904223;
        // Headers are where decoders go wrong: hit the first bytes more often.
        const size_t span = round % 2 == 0 ? std::min<size_t>(damaged.size(), 64) : damaged.size();
        damaged[(seed >> 8) % span] = static_cast<uint8_t>(seed >> 24);
      }
      Image image;
      if (decodeImage(damaged.data(), damaged.size(), image)) {
        EXPECT_FALSE(image.empty());
        EXPECT_EQ(image.pixels.size(), image.stride() * static_cast<size_t>(image.height));
      }
    }
  }
}

// -------------------------------------------------------------- threads --

TEST(Codec, EncodesAndDecodesOnManyThreadsAtOnce) {
  const std::vector<Fixture> fixtures = validFixtures();
  std::vector<std::vector<uint8_t>> expected;
  for (const Fixture& f : fixtures) {
    Image image;
    ASSERT_TRUE(decodeImage(f.file.data(), f.file.size(), image));
    expected.push_back(image.pixels);
  }
  const Image page = patternImage(300, 200);
  const std::vector<uint8_t> expectedPng = pngOf(page);
  const std::vector<uint8_t> expectedJpeg = jpegOf(page);

  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        const Fixture& f = fixtures[(t + round) % fixtures.size()];
        Image image;
        std::string error;
        if (!decodeImage(f.file.data(), f.file.size(), image, &error) ||
            image.pixels != expected[(t + round) % fixtures.size()]) {
          ++failures[t];
        }
        // Refused input on one thread must not disturb the others.
        const uint8_t junk[] = {'B', 'M', 1, 2, 3};
        if (decodeImage(junk, sizeof junk, image, &error)) ++failures[t];
        std::vector<uint8_t> png;
        std::vector<uint8_t> jpeg;
        if (!encodePng(page, png) || png != expectedPng) ++failures[t];
        if (!encodeJpeg(page, kDefaultJpegQuality, jpeg) || jpeg != expectedJpeg) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace dcap
