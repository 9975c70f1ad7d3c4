#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/desktop.h"

namespace dcap {
namespace {

// A 1920x1080 primary monitor at the origin.
const Rect kPrimary{0, 0, 1920, 1080};

DesktopWindow window(const std::string& name, Rect r, bool enabled = true, bool visible = true) {
  DesktopWindow w;
  w.className = name;
  w.rect = r;
  w.enabled = enabled;
  w.visible = visible;
  return w;
}

struct Case {
  const char* what;
  DesktopWindow window;
  bool listed;
};

TEST(FilterDesktopWindows, KeepsExactlyTheShownWindowsThatOverlapThePrimaryMonitor) {
  const Case cases[] = {
      {"plain window", window("A", {100, 100, 500, 400}), true},
      {"minimised, moved far into negative space", window("A", {-32000, -32000, -31840, -31972}),
       false},
      {"zero width", window("A", {10, 10, 10, 300}), false},
      {"zero height", window("A", {10, 10, 300, 10}), false},
      {"negative width", window("A", {300, 10, 10, 300}), false},
      {"hidden", window("A", {0, 0, 100, 100}, true, false), false},
      {"disabled", window("A", {0, 0, 100, 100}, false, true), false},
      {"straddles the left edge", window("A", {-50, 20, 50, 120}), true},
      {"straddles the top edge", window("A", {20, -50, 120, 50}), true},
      {"ends exactly at the left edge", window("A", {-100, 20, 0, 120}), false},
      {"ends exactly at the top edge", window("A", {20, -100, 120, 0}), false},
      {"one column inside at the right edge", window("A", {1919, 0, 2100, 50}), true},
      {"starts at the right edge", window("A", {1920, 0, 2100, 50}), false},
      {"on a monitor to the right", window("A", {2000, 100, 2500, 400}), false},
      {"one row inside at the bottom edge", window("A", {0, 1079, 50, 1200}), true},
      {"on a monitor below", window("A", {0, 1080, 50, 1200}), false},
      {"covers the whole monitor and more", window("A", {-10, -10, 4000, 3000}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto listed = filterDesktopWindows({c.window}, kPrimary);
    ASSERT_EQ(listed.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(listed[0].left, c.window.rect.left);
      EXPECT_EQ(listed[0].top, c.window.rect.top);
      EXPECT_EQ(listed[0].width, c.window.rect.right - c.window.rect.left);
      EXPECT_EQ(listed[0].height, c.window.rect.bottom - c.window.rect.top);
    }
  }
}

TEST(FilterDesktopWindows, KeepsTheOrderAndLeavesNoGaps) {
  const std::vector<DesktopWindow> windows = {
      window("top", {0, 0, 10, 10}),      window("hidden", {0, 0, 10, 10}, true, false),
      window("middle", {5, 5, 20, 20}),   window("offscreen", {3000, 0, 3100, 10}),
      window("middle", {7, 7, 30, 30}),  // two windows of one class share the name
      window("bottom", {-5, -5, 15, 15}),
  };
  const auto listed = filterDesktopWindows(windows, kPrimary);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].name, "top");
  EXPECT_EQ(listed[1].name, "middle");
  EXPECT_EQ(listed[1].left, 5);
  EXPECT_EQ(listed[2].name, "middle");
  EXPECT_EQ(listed[2].left, 7);
  EXPECT_EQ(listed[3].name, "bottom");
  EXPECT_EQ(listed[3].left, -5);
  EXPECT_EQ(listed[3].width, 20);
}

TEST(FilterDesktopWindows, UsesOnlyThePrimaryRightAndBottomEdges) {
  // A primary monitor that does not start at the origin: windows are still
  // measured from (0, 0), as the captures are.
  const Rect offset{1000, 500, 2000, 1500};
  const auto listed = filterDesktopWindows(
      {window("left of it", {10, 10, 100, 100}), window("right of it", {2000, 600, 2100, 700})},
      offset);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "left of it");
}

TEST(FilterDesktopWindows, EmptyDesktopGivesEmptyList) {
  EXPECT_TRUE(filterDesktopWindows({}, kPrimary).empty());
}

}  // namespace
}  // namespace dcap
