/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into readable messages. An
 * error message arrives as UTF-16 and goes through the same UTF-8 conversion before it is trimmed.
 * The functions share no state, so they can be called in any order.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "platform/win32/win32_text.h"

#include <windows.h>

#include "common/utf8.h"

namespace dcap {
namespace win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

std::wstring widen(const std::string& utf8) {
  const std::u16string wide = utf8ToWide(utf8.c_str());
  return std::wstring(wide.begin(), wide.end());
}

std::string wideToUtf8(const wchar_t* text, size_t length) {
  if (text == nullptr || length == 0) return std::string();
  const int n = static_cast<int>(length);
  // Measures only. With an explicit length the count includes no terminator, so one unit U+00E9
  // gives 2 bytes and a 2-byte string.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, n, &out[0], bytes, nullptr, nullptr);
  return out;
}

std::string errorText(unsigned long code) {
  wchar_t* message = nullptr;
  // Inserts stay unexpanded because no arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (n > 0 && message != nullptr) text = wideToUtf8(message, n);
  if (message != nullptr) LocalFree(message);
  // "Access is denied.\r\n" becomes "Access is denied"; a message trimmed to nothing gets the
  // numbered fallback.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

}  // namespace win32
}  // namespace dcap
