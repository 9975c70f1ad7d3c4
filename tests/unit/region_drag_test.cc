// A rectangle dragged on the overlay: the gesture itself, and the capture of
// the dragged part of a window on the fake desktop.
#include "strata/core/region_drag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "strata/core/scroll_capture.h"
#include "tests/fake/fake_desktop.h"
#include "tests/fake/stitch_check.h"

namespace dcap {
namespace {

using Release = RegionDrag::Release;

TEST(RegionDragTest, ClickOrDrag) {
  struct Step {
    char what;  // 'p' press, 'm' move, 'r' release, 'c' cancel
    int32_t x;
    int32_t y;
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
    Release release;  // of the last step, a release
    Rect rect;        // for Region
  };
  const Row rows[] = {
      {"a click", {{'p', 100, 100}, {'r', 100, 100}}, Release::Click, {}},
      {"a move within the threshold",
       {{'p', 100, 100}, {'m', 104, 96}, {'r', 104, 96}},
       Release::Click,
       {}},
      // Past the threshold once is a drag, even back at the press point.
      {"a drag back to the press",
       {{'p', 100, 100}, {'m', 105, 100}, {'r', 100, 100}},
       Release::Region,
       {100, 100, 101, 101}},
      {"a drag up and left",
       {{'p', 300, 200}, {'m', 250, 180}, {'r', 100, 50}},
       Release::Region,
       {100, 50, 301, 201}},
      {"a release that moved far without a move event",
       {{'p', 10, 10}, {'r', 60, 90}},
       Release::Region,
       {10, 10, 61, 91}},
      {"cancelled while dragging",
       {{'p', 10, 10}, {'m', 60, 60}, {'c', 0, 0}, {'m', 70, 70}, {'r', 70, 70}},
       Release::None,
       {}},
      {"a release with no press", {{'r', 5, 5}}, Release::None, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RegionDrag d;
    Release got = Release::None;
    for (const Step& s : row.steps) {
      if (s.what == 'p') d.press(s.x, s.y);
      if (s.what == 'm') d.move(s.x, s.y);
      if (s.what == 'c') d.cancel();
      if (s.what == 'r') got = d.release(s.x, s.y);
    }
    EXPECT_EQ(got, row.release);
    if (got == Release::Region) {
      EXPECT_EQ(d.rect(), row.rect);
    }
    EXPECT_FALSE(d.pressed());
  }
}

constexpr WindowHandle kWindow = 10;
const Rect kRect{100, 100, 704, 504};

Image crop(const Image& image, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  Image out(x1 - x0, y1 - y0);
  for (int32_t y = y0; y < y1; ++y) {
    std::memcpy(out.row(y - y0), image.row(y) + 4 * static_cast<size_t>(x0), out.stride());
  }
  return out;
}

struct Drag {
  Drag() : desktop(options()) {
    view = fake::addScrollWindow(desktop, kWindow, kRect, fake::makePage(kRect.width(), 1200, 5),
                                 {40});
    view->scrollbarWidth = 0;
    CaptureOptions o;
    o.scrollBarWidth = 0;
    capture = std::make_unique<ScrollCapture>(desktop, "unused.png", o);
    capture->setImageSink([this](const Image& i, std::string&) {
      image = i;
      return true;
    });
  }
  static fake::FakeOptions options() {
    fake::FakeOptions fo;
    fo.reportsButtonUp = true;
    return fo;
  }
  // Press at (x0, y0), moves in four steps to (x1, y1), release there.
  void drag(uint32_t at, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    desktop.moveAt(at, x0, y0);
    desktop.leftDownAt(at + 10, x0, y0);
    for (int i = 1; i <= 4; ++i) {
      desktop.moveAt(at + 10 + 10 * i, x0 + (x1 - x0) * i / 4, y0 + (y1 - y0) * i / 4);
    }
  }
  Image wholeWindow() {
    const Image doc = desktop.document(kWindow);
    return crop(doc, kFrameInset, kFrameInset, doc.width - kFrameInset, doc.height - kFrameInset);
  }
  fake::FakeDesktop desktop;
  std::shared_ptr<fake::ScrollView> view;
  std::unique_ptr<ScrollCapture> capture;
  Image image;
};

// A dragged rectangle is the frame, scrolled at its centre through its
// window; the window's own frame was never the target.
TEST(RegionDragTest, DraggedRectangleOfTheWindow) {
  Drag r;
  r.drag(0, 160, 150, 459, 449);
  r.desktop.leftUpAt(100, 459, 449);
  r.capture->run();
  EXPECT_EQ(r.capture->outcome(), CaptureOutcome::Saved);
  EXPECT_EQ(r.capture->frameRect(), (Rect{160, 150, 460, 450}));
  const fake::FakeCounters c = r.desktop.counters();
  EXPECT_EQ(c.lastScrolled, kWindow);
  EXPECT_EQ(c.confineX, 310);
  EXPECT_EQ(c.confineY, 300);
  // Window rows 50.. at the top; at the end the 54 rows below the region are
  // the document's last.
  const Image doc = r.desktop.document(kWindow);
  EXPECT_TRUE(framesEqual(r.image, crop(doc, 60, 50, 360, doc.height - 54)));
}

// A press that did not become a drag picks the window; a cancelled drag
// leaves the capture picking; a rectangle too small to stitch is dropped.
TEST(RegionDragTest, ClicksAndCancelledDrags) {
  struct Row {
    const char* what;
    char cancel;  // 'e' Esc, 'r' right button, 's' a drag too small, 0 none
    bool dragFirst;
  };
  const Row rows[] = {
      {"a click with a small move", 0, false},
      {"Esc while dragging, then a click", 'e', true},
      {"a right click while dragging, then a click", 'r', true},
      {"a drag too small to stitch, then a click", 's', true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Drag r;
    uint32_t t = 0;
    if (row.dragFirst) {
      const int32_t size = row.cancel == 's' ? 30 : 200;
      r.drag(0, 200, 200, 200 + size, 200 + size);
      if (row.cancel == 'e') r.desktop.keyAt(60, true);
      if (row.cancel == 'r') r.desktop.rightUpAt(60, 400, 400);
      r.desktop.leftUpAt(70, 200 + size, 200 + size);
      t = 100;
    }
    r.desktop.moveAt(t, 300, 300);
    r.desktop.leftDownAt(t + 10, 300, 300);
    r.desktop.moveAt(t + 20, 303, 302);
    r.desktop.leftUpAt(t + 30, 303, 302);
    r.capture->run();
    EXPECT_EQ(r.capture->outcome(), CaptureOutcome::Saved);
    EXPECT_TRUE(framesEqual(r.image, r.wholeWindow()));
    EXPECT_EQ(r.desktop.counters().confineX, 300);  // the press point
  }
}

}  // namespace
}  // namespace dcap
