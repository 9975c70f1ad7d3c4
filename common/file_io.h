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
bool writeFileAtomically(const NativePath& path, const uint8_t* data, size_t length,
                         std::string* error = nullptr);

}  // namespace dcap
