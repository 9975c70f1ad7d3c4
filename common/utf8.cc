/*
 * Turns byte strings into forms that path code can use. The UTF-8 conversion decodes and checks
 * one code point at a time and drops all output at the first bad sequence, so a null pointer,
 * empty text and invalid text give the same empty result.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace dcap {

std::u16string utf8ToWide(const char* text) {
  std::u16string out;
  if (text == nullptr) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    uint32_t cp;
    int extra;
    const unsigned char lead = *p;
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1F;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0F;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07;
      extra = 3;
    } else {
      return std::u16string();  // stray continuation byte or invalid lead byte
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      // The terminating zero also fails this test, so a sequence cut off by the end of the text
      // stops here without reading further.
      if ((*p & 0xC0) != 0x80) return std::u16string();  // truncated sequence
      cp = (cp << 6) | (*p & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::u16string();
    }
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string cutAtNul(const char* text, size_t length) {
  if (text == nullptr) return std::string();
  // The search is bounded by length, so the text needs no terminator.
  const void* nul = std::memchr(text, 0, length);
  return std::string(text, nul ? static_cast<const char*>(nul) - text : length);
}

}  // namespace dcap
