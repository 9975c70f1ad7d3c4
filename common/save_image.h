// Saving an encoded picture as a JPEG file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "file_io.h"

namespace dcap {

// Decodes `length` bytes of an image file (any format decodeImage reads) and
// writes the picture to `path` as a JPEG file of quality kDefaultJpegQuality,
// whatever the path's extension. The file is replaced atomically: on failure
// (bytes that are not an image, such as a raw capture block or an empty
// buffer, or a path that cannot be written) no file is created and an
// existing one is left as it was. Returns false with the reason in `error`
// and, when given, an error name in `code`: the file system's (see
// writeFileAtomically), or "ERR_INVALID_ARG_VALUE" for bytes that are not an
// image.
bool saveImageAsJpeg(const NativePath& path, const uint8_t* data, size_t length,
                     std::string* error = nullptr, std::string* code = nullptr);

}  // namespace dcap
