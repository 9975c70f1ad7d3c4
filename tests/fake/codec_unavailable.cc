// The image codec of a build without image libraries: every call fails with
// the same reason. Lets the core and its tests link anywhere.
#include <string>

#include "common/codec.h"
#include "common/png_stream.h"

namespace dcap {

namespace {

bool unavailable(std::string* error) {
  if (error != nullptr) *error = "this build has no image codec";
  return false;
}

}  // namespace

bool decodeImage(const uint8_t*, size_t, Image&, std::string* error) { return unavailable(error); }

bool encodePng(const Image&, std::vector<uint8_t>&, std::string* error) {
  return unavailable(error);
}

bool encodeJpeg(const Image&, int, std::vector<uint8_t>&, std::string* error) {
  return unavailable(error);
}

// No streaming encoder here: a stitched picture is encoded whole at the end.
std::unique_ptr<PngStream> openPngStream(const NativePath&, int32_t, std::string* error) {
  if (error != nullptr) *error = "this build has no image codec";
  return nullptr;
}

}  // namespace dcap
