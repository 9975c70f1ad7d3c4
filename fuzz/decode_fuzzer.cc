// libFuzzer target: bytes through decodeImage and, for a picture that
// decodes, through the JPEG and PNG encoders that SaveImage and the scrolling
// capture use. fuzz/run.sh builds it once per format, with FUZZ_SIGNATURE set
// to the format's first bytes: other inputs are skipped, so each build spends
// its time on one decoder.
//
// Under MemorySanitizer (the BMP build) only the decoder runs, and every
// byte of a decoded picture must be initialised; the image libraries are not
// instrumented, so the encoders are left out there, and the BMP reader is
// compiled into codec.cc.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/image.h"

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <sanitizer/msan_interface.h>
#define DCAP_MSAN 1
#endif
#endif

#ifndef FUZZ_SIGNATURE
#define FUZZ_SIGNATURE ""
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kSignature[] = FUZZ_SIGNATURE;
  const size_t signatureLength = sizeof kSignature - 1;
  if (size < signatureLength || std::memcmp(data, kSignature, signatureLength) != 0) return 0;

  dcap::Image image;
#ifdef DCAP_MSAN
  // No reason text: the standard library is not instrumented either.
  if (!dcap::decodeImage(data, size, image, nullptr)) return 0;
  if (image.pixels.size() != image.stride() * static_cast<size_t>(image.height)) std::abort();
  __msan_check_mem_is_initialized(image.pixels.data(), image.pixels.size());
  return 0;
#else
  std::string error;
  if (!dcap::decodeImage(data, size, image, &error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // What a decoder returns is always a whole picture within the limit.
  const uint64_t pixels = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
  if (image.empty() || pixels > dcap::kMaxDecodedPixels ||
      image.pixels.size() != image.stride() * static_cast<size_t>(image.height)) {
    std::abort();
  }
  // Encoding a big picture only repeats work the decoder has done already.
  if (pixels > (1u << 20)) return 0;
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
#endif
}
