// Writing an RGBA PNG file row by row, for pictures whose height is known
// only once the last row has come (a scrolling capture of any length): the
// rows are encoded as they arrive, so memory does not follow the picture's
// height. A platform service, like the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file_io.h"

namespace dcap {

// Takes finished rows of a picture, top down. Every call passes `count`
// rows of `width` RGBA pixels (4 * width bytes each, edge to edge), where
// `width` is fixed by whoever made the sink. False when the rows could not
// be taken; the sink takes none after that.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool writeRows(const uint8_t* rows, int32_t count) = 0;
};

// A PNG file in the making. Rows go to a temporary file beside `path`
// (encoded on a thread of the stream's own, named "dcap-png"); finish()
// completes it and renames it into place, by the rules of
// writeFileAtomically. Destroyed without finish(), or when finish() fails,
// it leaves nothing behind and the file at `path` untouched.
class PngStream : public RowSink {
 public:
  // Completes the file (8-bit RGBA, as many rows as were written, at least
  // one) and puts it at the path. False with the reason in `error`.
  virtual bool finish(std::string* error) = 0;
  virtual int64_t rowsWritten() const = 0;
};

// Opens a stream for a picture `width` pixels wide. Null, with the reason,
// when the platform has no streaming encoder or the path cannot take one (a
// FIFO or a terminal cannot be written out of order): the caller then
// encodes the whole picture at the end.
std::unique_ptr<PngStream> openPngStream(const NativePath& path, int32_t width,
                                         std::string* error = nullptr);

}  // namespace dcap
