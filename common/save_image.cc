/*
 * Passes the picture through decoding, JPEG encoding and an atomic write, stopping at the first
 * stage that fails, so the path is not touched until the whole JPEG is in memory.
 */
#include "save_image.h"

#include <vector>

#include "codec.h"
#include "image.h"

namespace dcap {

bool saveImageAsJpeg(const NativePath& path, const uint8_t* data, size_t length, std::string* error,
                     std::string* code) {
  Image image;
  std::string reason;
  if (!decodeImage(data, length, image, &reason)) {
    if (error != nullptr) *error = "cannot decode the image: " + reason;
    if (code != nullptr) *code = "ERR_INVALID_ARG_VALUE";
    return false;
  }
  std::vector<uint8_t> jpeg;
  // A failure here sets no error name: `code` keeps what the caller put in it.
  if (!encodeJpeg(image, kDefaultJpegQuality, jpeg, &reason)) {
    if (error != nullptr) *error = "cannot encode the image: " + reason;
    return false;
  }
  // Free the decoded picture before the write: only the file bytes are needed.
  image = Image();
  if (code == nullptr) return writeFileAtomically(path, jpeg.data(), jpeg.size(), error);
  return writeFileAtomically(path, jpeg.data(), jpeg.size(), error, code);
}

}  // namespace dcap
