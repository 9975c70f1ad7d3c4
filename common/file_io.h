// Writing result files safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dcap {

// A path as the platform's file calls take it: UTF-8 bytes on POSIX systems.
// (The Windows backend converts with utf8ToWide at its edge.)
using NativePath = std::string;

// Writes `length` bytes to `path` through a temporary file in the same folder
// that is renamed into place once it is complete. A failed write leaves no
// partial file and leaves an existing file at `path` untouched.
//
// What is at `path` decides how it is written:
//   nothing          a new file, its mode 0666 less the process umask
//   a regular file   replaced as above; the new file keeps the old one's
//                    permission bits (0777) and, where the process may set
//                    them, its owner and group. Other hard links to the old
//                    file keep the old contents.
//   a symbolic link  followed (to the end of a chain): the file it leads to
//                    is written by these rules and the link stays. A link
//                    that leads nowhere is refused, and so is one that the
//                    system would not follow for open(2) (on Linux with
//                    fs.protected_symlinks: another user's link in a sticky
//                    world-writable folder, EACCES).
//   a FIFO or a character device (a terminal, /dev/null)
//                    written in place, never replaced: there is no file to
//                    keep whole. A FIFO that no process reads from is
//                    refused instead of blocking.
//   a folder, a block device, a socket
//                    refused; nothing is written.
// Returns false with the reason in `error`.
bool writeFileAtomically(const NativePath& path, const uint8_t* data, size_t length,
                         std::string* error = nullptr);

// The same, with the failure's error name in `code` as Node's own file calls
// name the same failure ("ENOENT", "EACCES", "EISDIR", "ENOSPC", ...), or
// empty when the failure has none (an empty data block, say).
bool writeFileAtomically(const NativePath& path, const uint8_t* data, size_t length,
                         std::string* error, std::string* code);

// True when a new file can be made where `path` points (through a link at
// it): its folder exists and a file can be created there. Tries it by
// creating an empty temporary file in that folder and removing it again;
// `path` itself is not touched. False, with the reason in `error`, also when
// `path` names a folder.
bool canCreateFileAt(const NativePath& path, std::string* error = nullptr);

}  // namespace dcap
