#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace dcap {
namespace {

TEST(Utf8ToWide, ConvertsEveryEncodedLength) {
  struct Case {
    const char* utf8;
    std::u16string wide;
  };
  const Case cases[] = {
      {"", u""},
      {"plain/path.png", u"plain/path.png"},
      {"caf\xC3\xA9", u"caf\u00E9"},                  // two bytes
      {"\xE6\x88\xAA\xE5\x9B\xBE", u"\u622A\u56FE"},  // three bytes
      {"\xF0\x9F\x93\xB7.png", u"\U0001F4F7.png"},    // four bytes: a surrogate pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8ToWide(c.utf8), c.wide) << c.utf8;
  }
}

TEST(Utf8ToWide, InvalidTextGivesEmptyString) {
  const char* cases[] = {
      "\x80",              // stray continuation byte
      "ab\xC3",            // truncated sequence
      "\xC0\xAF",          // overlong slash
      "\xE0\x80\xAF",      // overlong slash in three bytes
      "\xE0\x9F\xBF",      // U+07FF in three bytes
      "\xF0\x8F\xBF\xBF",  // U+FFFF in four bytes
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "ok\xFF",
  };
  for (const char* c : cases) EXPECT_EQ(utf8ToWide(c), u"") << c;
  EXPECT_EQ(utf8ToWide(nullptr), u"");
}

TEST(CutAtNul, StopsAtFirstZeroByte) {
  const char text[] = {'a', '/', 'b', '\0', 'c', 'd'};
  EXPECT_EQ(cutAtNul(text, sizeof text), "a/b");
  EXPECT_EQ(cutAtNul(text, 2), "a/");
  EXPECT_EQ(cutAtNul("", 0), "");
}

}  // namespace
}  // namespace dcap
