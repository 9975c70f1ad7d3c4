// libFuzzer target: any bytes through decodeImage (PNG, JPEG, GIF and BMP),
// then, for a picture that decoded, the JPEG and PNG encoders that
// SaveImage and the scrolling capture use. Built and run by fuzz/run.sh.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dcap::Image image;
  std::string error;
  if (!dcap::decodeImage(data, size, image, &error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // What a decoder returns is always a whole picture within the limit.
  if (image.empty() ||
      static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) >
          dcap::kMaxDecodedPixels ||
      image.pixels.size() != image.stride() * static_cast<size_t>(image.height)) {
    std::abort();
  }
  // Encoding a big picture only repeats work the decoder has done already.
  if (static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) > (1u << 20)) {
    return 0;
  }
  std::vector<uint8_t> jpeg;
  dcap::Image again;
  const bool jpegFits = image.width <= dcap::kMaxJpegSide && image.height <= dcap::kMaxJpegSide;
  if (dcap::encodeJpeg(image, dcap::kDefaultJpegQuality, jpeg, &error) != jpegFits) std::abort();
  if (jpegFits && (!dcap::decodeImage(jpeg.data(), jpeg.size(), again, &error) ||
                   again.width != image.width || again.height != image.height)) {
    std::abort();
  }
  std::vector<uint8_t> png;
  if (!dcap::encodePng(image, png, &error)) std::abort();
  if (!dcap::decodeImage(png.data(), png.size(), again, &error) || again.pixels != image.pixels) {
    std::abort();
  }
  return 0;
}
