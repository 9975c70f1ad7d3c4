// Text at the edge of the Win32 calls: UTF-8 inside the toolkit, UTF-16 in
// the platform's wide-character functions.
#pragma once

#include <cstddef>
#include <string>

namespace dcap {
namespace win32 {

// UTF-8 text as a zero-terminated wide string (through utf8ToWide: text
// that is not valid UTF-8 gives the empty string).
std::wstring widen(const std::string& utf8);

// `length` UTF-16 units as UTF-8; unpaired surrogates become U+FFFD.
std::string wideToUtf8(const wchar_t* text, size_t length);

// The system's message for a Windows error code, in UTF-8, without the
// trailing line break; "Windows error N" when there is none.
std::string errorText(unsigned long code);

}  // namespace win32
}  // namespace dcap
