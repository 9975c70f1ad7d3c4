// A file written piece by piece that replaces its target only when it is
// complete: the POSIX side of writeFileAtomically, for writers that produce
// their bytes over time (a PNG file written while a capture runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/file_io.h"

namespace dcap {

class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile() { abort(); }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the temporary file beside `path` by the rules of
  // writeFileAtomically (links followed, mode and owner of a file that is
  // replaced kept). A FIFO or a character device at the path cannot be
  // replaced: open then fails with isStream() true, and path() names it.
  bool open(const NativePath& path, std::string* error);
  // Appends bytes; writes at an offset already written (a header patched at
  // the end). Either failure removes the temporary file.
  bool write(const uint8_t* data, size_t length, std::string* error);
  bool writeAt(uint64_t offset, const uint8_t* data, size_t length, std::string* error);
  // Syncs the file and renames it over the target. The temporary file is
  // gone afterwards, whatever the result.
  bool commit(std::string* error);
  // Removes the temporary file; the target stays as it was.
  void abort() noexcept;

  bool isOpen() const { return fd_ >= 0; }
  bool isStream() const { return stream_; }
  bool isFifo() const { return fifo_; }
  const NativePath& path() const { return path_; }

 private:
  int fd_ = -1;
  bool stream_ = false;
  bool fifo_ = false;
  std::string temp_;
  NativePath path_;
  std::string folder_;
};

}  // namespace dcap
