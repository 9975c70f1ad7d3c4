#include "platform/macos/macos_display.h"

#include <gtest/gtest.h>

#include <vector>

namespace dcap {
namespace macos {
namespace {

DisplayInfo display(uint32_t id, double x, double y, double w, double h, double scale,
                    bool main = false) {
  DisplayInfo d;
  d.id = id;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.pixelWidth = static_cast<int64_t>(w * scale);
  d.main = main;
  return d;
}

constexpr int64_t kNoLimit = int64_t{1} << 40;

// A Retina main display with a display of scale 1 up and to the left of it:
// the image covers the union at scale 2, its origin at the left display's
// corner, and each display's part of it is where its points say.
TEST(MacosDisplayTest, MixedScalesAndANegativeOrigin) {
  const DesktopLayout layout = composeLayout(
      {display(1, 0, 0, 1440, 900, 2, true), display(2, -1920, -300, 1920, 1080, 1)}, kNoLimit);
  ASSERT_FALSE(layout.empty());
  EXPECT_EQ(layout.scale, 2);
  EXPECT_EQ(layout.originX, -1920);
  EXPECT_EQ(layout.originY, -300);
  EXPECT_EQ(layout.width, (1920 + 1440) * 2);
  EXPECT_EQ(layout.height, (900 + 300) * 2);

  const std::vector<MonitorRecord> m = monitorRecords(layout);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].bounds.left, 3840);
  EXPECT_EQ(m[0].bounds.top, 600);
  EXPECT_EQ(m[0].bounds.width, 2880);
  EXPECT_EQ(m[0].bounds.height, 1800);
  EXPECT_EQ(m[0].scale, 2);
  EXPECT_TRUE(m[0].primary);
  EXPECT_EQ(m[1].bounds.left, 0);
  EXPECT_EQ(m[1].bounds.top, 0);
  EXPECT_EQ(m[1].bounds.width, 3840);  // a scale-1 display, drawn enlarged
  EXPECT_EQ(m[1].scale, 1);
  EXPECT_FALSE(m[1].primary);
  EXPECT_EQ(m[1].pointsLeft, -1920);
  EXPECT_EQ(m[1].imageOriginX, -1920);
  EXPECT_EQ(m[1].imageScale, 2);

  // A window at (-100, -50) points, 300 x 200, in image pixels.
  const PixelRect w = layout.toImage(-100, -50, 300, 200);
  EXPECT_EQ(w.left, (1920 - 100) * 2);
  EXPECT_EQ(w.top, (300 - 50) * 2);
  EXPECT_EQ(w.width, 600);
  EXPECT_EQ(w.height, 400);

  // Bitmap contexts count y from the bottom.
  double r[4];
  layout.drawRect(layout.displays[0], r);
  EXPECT_EQ(r[0], 3840);
  EXPECT_EQ(r[1], 0);  // the main display reaches the image's bottom
  EXPECT_EQ(r[2], 2880);
  EXPECT_EQ(r[3], 1800);
  layout.drawRect(layout.displays[1], r);
  EXPECT_EQ(r[1], 2400 - 2160);
}

TEST(MacosDisplayTest, NoImageWithoutDisplaysOrBeyondTheLimit) {
  EXPECT_TRUE(composeLayout({}, kNoLimit).empty());
  EXPECT_TRUE(composeLayout({display(1, 0, 0, 0, 900, 2)}, kNoLimit).empty());
  EXPECT_TRUE(composeLayout({display(1, 0, 0, 100, 100, 2)}, 200 * 200 - 1).empty());
  EXPECT_FALSE(composeLayout({display(1, 0, 0, 100, 100, 2)}, 200 * 200).empty());
}

TEST(MacosDisplayTest, BackingScaleFallsBackToOne) {
  DisplayInfo d = display(1, 0, 0, 1440, 900, 2);
  EXPECT_EQ(backingScale(d), 2);
  d.pixelWidth = 0;  // no mode
  EXPECT_EQ(backingScale(d), 1);
  d.pixelWidth = 2880;
  d.width = 0;
  EXPECT_EQ(backingScale(d), 1);
}

}  // namespace
}  // namespace macos
}  // namespace dcap
