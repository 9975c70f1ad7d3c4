/*
 * Checks how window descriptions turn into the list of window bounds. isListedWindow decides from
 * the sharing state, title and owner, makeWindowBounds produces the name and whole-number bounds,
 * and appendListedWindow adds an entry for a listed window and nothing for a refused one. A null
 * title or owner means the value is missing, which is not the same as an empty string. low32 is
 * the separate narrowing of 64-bit values to 32 bits.
 */
#include "platform/macos/macos_window_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dcap {
namespace macos {
namespace {

// A description that passes the filter unless its names rule it out; the other helpers start from
// it and change one aspect.
WindowDescription shared(const char* title, const char* owner) {
  WindowDescription d;
  d.hasSharingState = true;
  d.sharingState = 1;
  d.title = title;
  d.owner = owner;
  d.hasBounds = true;
  d.x = 10;
  d.y = 20;
  d.width = 300;
  d.height = 200;
  return d;
}

// As the window server describes windows without the screen-recording
// grant: titles are missing.
WindowDescription withheld(const char* owner) {
  // The null title alone is not enough: shared(nullptr, "Dock") is listed, while the same
  // description with the flag set is refused by its owner.
  WindowDescription d = shared(nullptr, owner);
  d.titlesWithheld = true;
  return d;
}

// The names are ones the filter accepts, so the sharing fields alone decide the result.
WindowDescription withSharing(bool has, int state) {
  WindowDescription d = shared("Editor", "Notes");
  d.hasSharingState = has;
  d.sharingState = state;
  return d;
}

// A window is refused when its sharing state is missing or 0, when title and owner are both
// exactly "Dock", or when the title is exactly "Backstop Menubar", whoever owns it. Case and
// suffixes count.
TEST(MacosWindowListTest, FiltersOnSharingStateAndTheTwoTitles) {
  const struct {
    const char* what;
    WindowDescription d;
    bool listed;
  } cases[] = {
      {"ordinary window", shared("Editor", "Notes"), true},
      {"sharing state 0", withSharing(true, 0), false},
      {"sharing state missing", withSharing(false, 0), false},
      {"read-write sharing", withSharing(true, 2), true},
      {"Dock titled Dock", shared("Dock", "Dock"), false},
      {"Dock with another title", shared("Desktop Picture", "Dock"), true},
      {"Dock without a title", shared(nullptr, "Dock"), true},
      {"titled Dock, other owner", shared("Dock", "Finder"), true},
      {"titled Dock, no owner", shared("Dock", nullptr), true},
      {"letter case counts", shared("dock", "Dock"), true},
      {"Backstop Menubar, any owner", shared("Backstop Menubar", "Window Server"), false},
      {"Backstop Menubar, no owner", shared("Backstop Menubar", nullptr), false},
      {"owner named Backstop Menubar", shared("Status", "Backstop Menubar"), true},
      {"title with a suffix", shared("Backstop Menubar 2", "Window Server"), true},
      {"no title, no owner", shared(nullptr, nullptr), true},
      {"titles withheld: the Dock", withheld("Dock"), false},
      {"titles withheld: another owner", withheld("Finder"), true},
      {"titles withheld: no owner", withheld(nullptr), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isListedWindow(c.d), c.listed) << c.what;
    std::vector<WindowBounds> list;
    // True for refused windows as well, so the return value does not tell whether an entry was
    // added; the list size does.
    EXPECT_TRUE(appendListedWindow(list, c.d));
    EXPECT_EQ(list.size(), c.listed ? 1u : 0u) << c.what;
  }
}

// Only a null owner gives the marker; an empty one stays empty. The two UTF-8 bytes of the
// accented letter pass through unchanged.
TEST(MacosWindowListTest, NameIsTheOwnerOrTheUnknownMarkerNeverTheTitle) {
  EXPECT_EQ(makeWindowBounds(shared("Untitled 3", "TextEdit")).name, "TextEdit");
  EXPECT_EQ(makeWindowBounds(shared("Untitled 3", nullptr)).name, "((unknown))");
  EXPECT_EQ(makeWindowBounds(shared("Untitled 3", "")).name, "");
  EXPECT_EQ(makeWindowBounds(shared(nullptr, "Caf\xC3\xA9")).name, "Caf\xC3\xA9");
}

// Rounding down would give -1 for -0.5 and -21 for -20.99; truncation gives 0 and -20. A negative
// height is kept, not clamped to 0.
TEST(MacosWindowListTest, BoundsTruncateTowardsZero) {
  WindowDescription d = shared("t", "o");
  d.x = 10.9;
  d.y = -0.5;
  d.width = 0.5;
  d.height = -20.99;
  const WindowBounds b = makeWindowBounds(d);
  EXPECT_EQ(b.left, 10);
  EXPECT_EQ(b.top, 0);
  EXPECT_EQ(b.width, 0);
  EXPECT_EQ(b.height, -20);

  // A plain cast of NaN, an infinity or 1e300 to int64_t is undefined behaviour, so these need
  // defined results: 0 for NaN and the nearest limit for the others. The last value, -2^63, is
  // exactly representable and fits.
  const struct {
    double in;
    int64_t out;
  } cases[] = {
      {-1920.75, -1920},
      {-1.0, -1},
      {2559.999, 2559},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max()},
      {-std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::min()},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateTowardZero(c.in), c.out) << c.in;
}

TEST(MacosWindowListTest, MissingBoundsGiveZeros) {
  WindowDescription d = shared("t", "o");
  // shared() has filled in 10, 20, 300 and 200; the cleared flag must win over them.
  d.hasBounds = false;
  const WindowBounds b = makeWindowBounds(d);
  EXPECT_EQ(b.left, 0);
  EXPECT_EQ(b.top, 0);
  EXPECT_EQ(b.width, 0);
  EXPECT_EQ(b.height, 0);
}

// The upper half is dropped, not clamped: 2^32 + 7 gives 7, and the int64_t minimum, whose low
// half is zero, gives 0. Bit 31 becomes the sign, so 0x80000000 turns into -2^31.
TEST(MacosWindowListTest, ScriptGetsTheLow32Bits) {
  EXPECT_EQ(low32(-5), -5);
  EXPECT_EQ(low32((int64_t{1} << 32) + 7), 7);
  EXPECT_EQ(low32(int64_t{0x80000000}), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(low32(std::numeric_limits<int64_t>::min()), 0);
}

TEST(MacosWindowListTest, AppendKeepsTheWindowServersOrder) {
  std::vector<WindowBounds> list;
  // The second and fourth windows are refused, leaving three. "One" appears twice because entries
  // with the same name are not merged.
  const WindowDescription walk[] = {shared("a", "One"), shared("Dock", "Dock"),
                                    shared(nullptr, "Two"), withSharing(true, 0),
                                    shared("b", "One")};
  for (const auto& d : walk) ASSERT_TRUE(appendListedWindow(list, d));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "One");
  EXPECT_EQ(list[1].name, "Two");
  EXPECT_EQ(list[2].name, "One");
}

}  // namespace
}  // namespace macos
}  // namespace dcap
