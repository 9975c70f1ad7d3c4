// A capture whose source is given from script: a window or a rectangle of
// the screen, captured at once with no overlay and no pick.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "strata/core/capture_control.h"
#include "strata/core/scroll_capture.h"
#include "tests/fake/fake_desktop.h"
#include "tests/fake/stitch_check.h"

namespace dcap {
namespace {

using fake::FakeDesktop;

constexpr WindowHandle kWindow = 10;
constexpr WindowHandle kOther = 11;
const Rect kRect{100, 100, 704, 504};  // 604 x 404
constexpr int32_t kPageRows = 1200;

// Columns [x0, x1) and rows [y0, y1) of `image`.
Image crop(const Image& image, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  Image out(x1 - x0, y1 - y0);
  for (int32_t y = y0; y < y1; ++y) {
    std::memcpy(out.row(y - y0), image.row(y) + 4 * static_cast<size_t>(x0), out.stride());
  }
  return out;
}

struct Source {
  explicit Source(CaptureOptions options) {
    view = fake::addScrollWindow(desktop, kWindow, kRect,
                                 fake::makePage(kRect.width(), kPageRows, 3), {40});
    view->scrollbarWidth = 0;
    options.scrollBarWidth = 0;
    capture = std::make_unique<ScrollCapture>(desktop, "unused.png", options);
    capture->setImageSink([this](const Image& i, std::string&) {
      image = i;
      ++sinks;
      return true;
    });
  }
  FakeDesktop desktop;
  std::shared_ptr<fake::ScrollView> view;
  std::unique_ptr<ScrollCapture> capture;
  Image image;
  int32_t sinks = 0;
};

// The window, or a rectangle of it, is scrolled to its end and stitched with
// no overlay shown, no input but the scroll steps, and the pointer held on
// the frame's centre.
TEST(ScrollSourceTest, WindowAndRegionCaptureAtOnce) {
  struct Row {
    const char* what;
    CaptureSource source;
    Rect region;    // screen pixels
    Rect expected;  // document columns and rows of the image
  };
  const int32_t docRows = kPageRows;
  const Row rows[] = {
      {"the whole window", CaptureSource::Window, {}, {0, 0, kRect.width(), docRows}},
      // The region's rows show document rows 50.. at the start and, at the
      // end, the last row minus the 54 window rows under the region.
      {"a rectangle of it",
       CaptureSource::Region,
       {kRect.left + 60, kRect.top + 50, kRect.left + 460, kRect.top + 350},
       {60, 50, 460, docRows - (kRect.height() - 350)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CaptureOptions o;
    o.source = row.source;
    o.window = kWindow;
    o.region = row.region;
    Source r(o);
    r.capture->run();
    EXPECT_EQ(r.capture->outcome(), CaptureOutcome::Saved);
    const fake::FakeCounters c = r.desktop.counters();
    EXPECT_EQ(c.overlaysCreated, 0);
    EXPECT_EQ(c.lastScrolled, kWindow);
    const Rect f = r.capture->frameRect();
    EXPECT_EQ(c.confineX, f.left + f.width() / 2);
    EXPECT_EQ(c.confineY, f.top + f.height() / 2);
    EXPECT_FALSE(c.pointerConfined);
    const Image doc = r.desktop.document(kWindow);
    const Rect& e = row.expected;
    EXPECT_TRUE(framesEqual(r.image, crop(doc, e.left, e.top, e.right, e.bottom)))
        << r.image.width << "x" << r.image.height;
  }
}

// What cannot be captured ends as NoWindow before anything is grabbed or
// written; a stop from another thread ends a running one as Stopped.
TEST(ScrollSourceTest, NoWindowAndStop) {
  struct Row {
    const char* what;
    CaptureSource source;
    WindowHandle window;
    Rect region;
  };
  const Row rows[] = {
      {"a window that is gone", CaptureSource::Window, 99, {}},
      {"a hidden window", CaptureSource::Window, kOther, {}},
      {"a window off every screen (minimised)", CaptureSource::Window, kOther + 1, {}},
      {"a window too small to stitch", CaptureSource::Window, kOther + 2, {}},
      {"a region off the screen", CaptureSource::Region, 0, {-500, -500, -100, -100}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CaptureOptions o;
    o.source = row.source;
    o.window = row.window;
    o.region = row.region;
    Source r(o);
    fake::FakeWindow hidden;
    hidden.handle = kOther;
    hidden.rect = {800, 100, 1200, 500};
    hidden.visible = false;
    fake::FakeWindow away = hidden;
    away.handle = kOther + 1;
    away.visible = true;
    away.rect = {-32000, -32000, -31840, -31970};
    fake::FakeWindow tiny = away;
    tiny.handle = kOther + 2;
    tiny.rect = {800, 600, 1000, 630};
    r.desktop.root().children.push_back(hidden);
    r.desktop.root().children.push_back(away);
    r.desktop.root().children.push_back(tiny);
    EXPECT_FALSE(r.capture->run());
    EXPECT_EQ(r.capture->outcome(), CaptureOutcome::NoWindow);
    EXPECT_EQ(r.sinks, 0);
    EXPECT_EQ(r.desktop.counters().grabs, 0);
    EXPECT_EQ(r.desktop.counters().overlaysCreated, 0);
  }
  CaptureOptions o;
  o.source = CaptureSource::Window;
  o.window = kWindow;
  Source r(o);
  r.desktop.cancelAt(500);
  r.capture->run();
  EXPECT_EQ(r.capture->outcome(), CaptureOutcome::Stopped);
  EXPECT_EQ(r.sinks, 1);
  EXPECT_GT(r.image.height, kRect.height());
  EXPECT_LT(r.image.height, kPageRows);
  EXPECT_EQ(std::string(outcomeName(CaptureOutcome::NoWindow)), "no-window");
}

}  // namespace
}  // namespace dcap
