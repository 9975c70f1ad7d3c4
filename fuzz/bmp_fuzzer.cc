// libFuzzer target for the BMP path alone: only bytes that start with "BM"
// reach decodeImage, so a MemorySanitizer build needs no instrumented image
// libraries (the BMP reader is compiled into codec.cc). Every byte of a
// decoded picture is checked to be initialised. Built and run by
// fuzz/run.sh.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/codec.h"
#include "common/image.h"

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <sanitizer/msan_interface.h>
#define DCAP_MSAN 1
#endif
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || data[0] != 'B' || data[1] != 'M') return 0;
  dcap::Image image;
  if (!dcap::decodeImage(data, size, image, nullptr)) return 0;
  if (image.pixels.size() != image.stride() * static_cast<size_t>(image.height)) std::abort();
#ifdef DCAP_MSAN
  __msan_check_mem_is_initialized(image.pixels.data(), image.pixels.size());
#else
  // Without MemorySanitizer: at least read every byte.
  unsigned sum = 0;
  for (uint8_t b : image.pixels) sum += b;
  if (sum == 0xFFFFFFFFu) std::abort();
#endif
  return 0;
}
