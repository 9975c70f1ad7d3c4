// Whether this build has an image codec (builds without the image libraries
// link tests/fake/codec_unavailable.cc instead).
#pragma once

#include <cstdint>
#include <vector>

#include "common/codec.h"
#include "common/image.h"

namespace dcap {
namespace fake {

inline bool imageCodecAvailable() {
  std::vector<uint8_t> out;
  return encodePng(Image(1, 1), out);
}

}  // namespace fake
}  // namespace dcap

// Skips the running test when the build has no image codec.
#define SKIP_WITHOUT_IMAGE_CODEC()                     \
  do {                                                 \
    if (!::dcap::fake::imageCodecAvailable()) {        \
      GTEST_SKIP() << "this build has no image codec"; \
    }                                                  \
  } while (0)
