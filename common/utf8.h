// Text conversions for path arguments.
#pragma once

#include <cstddef>
#include <string>

namespace dcap {

// Converts zero-terminated UTF-8 text into UTF-16. Text that is not valid
// UTF-8 converts to the empty string.
std::u16string utf8ToWide(const char* text);

// The bytes of `text` (of `length` bytes) up to its first zero byte.
std::string cutAtNul(const char* text, size_t length);

}  // namespace dcap
