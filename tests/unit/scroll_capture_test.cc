#include "strata/core/scroll_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/codec.h"
#include "tests/fake/codec_check.h"
#include "tests/fake/fake_desktop.h"
#include "tests/fake/stitch_check.h"

namespace dcap {
namespace {

using fake::FakeDesktop;
using fake::FakeOptions;
using State = ScrollCapture::State;

constexpr WindowHandle kEditor = 10;
constexpr WindowHandle kOther = 20;
const Rect kEditorRect{100, 100, 704, 504};  // frames of 600 x 400
constexpr int32_t kStep = 40;

// A desktop with a scrollable editor and a plain window beside it, and a
// capture over it whose image goes to `images` instead of a file.
struct Desk {
  explicit Desk(FakeOptions options = {}, Rect editor = kEditorRect,
                CaptureOptions captureOptions = {})
      : desktop(options), capture(desktop, "unused.png", captureOptions) {
    fake::FakeWindow other;
    other.handle = kOther;
    other.rect = Rect{800, 100, 1000, 300};
    desktop.root().children.push_back(other);
    view = fake::addScrollWindow(desktop, kEditor, editor, fake::makePage(editor.width(), 3000, 1),
                                 {kStep});
    capture.setImageSink([this](const Image& image, std::string&) {
      images.push_back(image);
      return true;
    });
  }

  // Hands one event to the capture through the fake, so that the fake sees
  // it delivered (Lost marks the connection gone, Timer advances a tick).
  void deliver(EventType type, int32_t x = 300, int32_t y = 300, bool escape = false) {
    if (type == EventType::Timer && desktop.counters().timerArmed) {
      capture.handleEvent(desktop.nextEvent());
      return;
    }
    desktop.post(desktop.now(), Event{type, x, y, escape});
    capture.handleEvent(desktop.nextEvent());
  }

  FakeDesktop desktop;
  std::shared_ptr<fake::ScrollView> view;
  ScrollCapture capture;
  std::vector<Image> images;
};

enum class Input { Paint, Esc, OtherKey, Timer, Move, LeftDown, RightUp, Cancel, Lost };

const char* inputName(Input input) {
  static const char* const names[] = {"Paint",    "Esc",     "OtherKey", "Timer", "Move",
                                      "LeftDown", "RightUp", "Cancel",   "Lost"};
  return names[static_cast<int>(input)];
}

const char* stateName(State state) {
  static const char* const names[] = {"Picking", "Scrolling", "Stopping", "Closed"};
  return names[static_cast<int>(state)];
}

void apply(Desk& s, Input input) {
  switch (input) {
    case Input::Paint:
      return s.deliver(EventType::Paint);
    case Input::Esc:
      return s.deliver(EventType::Key, 0, 0, true);
    case Input::OtherKey:
      return s.deliver(EventType::Key, 0, 0, false);
    case Input::Timer:
      return s.deliver(EventType::Timer);
    case Input::Move:
      return s.deliver(EventType::MouseMove, 900, 200);  // over the other window
    case Input::LeftDown:
      return s.deliver(EventType::LeftButtonDown, 900, 200);
    case Input::RightUp:
      return s.deliver(EventType::RightButtonUp);
    case Input::Cancel:
      s.desktop.requestCancel();
      return s.capture.handleEvent(s.desktop.nextEvent());
    case Input::Lost:
      return s.deliver(EventType::Lost);
  }
}

void bringTo(Desk& s, State state) {
  ASSERT_TRUE(s.capture.open());
  s.deliver(EventType::MouseMove, 300, 300);  // over the editor
  if (state == State::Picking) return;
  s.deliver(EventType::LeftButtonDown, 300, 300);
  if (state == State::Scrolling) return;
  s.deliver(EventType::Key, 0, 0, true);
}

struct Row {
  State from;
  Input input;
  State to;
  bool saved;
  int32_t scrollSteps;  // scroll requests sent while handling the input
};

// Every input in every live state.
TEST(ScrollCaptureStateTest, EveryInputInEveryState) {
  const Row rows[] = {
      {State::Picking, Input::Paint, State::Picking, false, 0},
      {State::Picking, Input::Esc, State::Closed, false, 0},
      {State::Picking, Input::OtherKey, State::Picking, false, 0},
      {State::Picking, Input::Timer, State::Picking, false, 0},
      {State::Picking, Input::Move, State::Picking, false, 0},
      {State::Picking, Input::LeftDown, State::Scrolling, false, 1},
      {State::Picking, Input::RightUp, State::Closed, false, 0},
      {State::Picking, Input::Cancel, State::Closed, false, 0},
      {State::Picking, Input::Lost, State::Closed, false, 0},

      {State::Scrolling, Input::Paint, State::Scrolling, false, 0},
      {State::Scrolling, Input::Esc, State::Stopping, false, 0},
      {State::Scrolling, Input::OtherKey, State::Scrolling, false, 0},
      {State::Scrolling, Input::Timer, State::Scrolling, false, 1},
      {State::Scrolling, Input::Move, State::Scrolling, false, 0},
      {State::Scrolling, Input::LeftDown, State::Scrolling, false, 0},
      {State::Scrolling, Input::RightUp, State::Scrolling, false, 0},
      {State::Scrolling, Input::Cancel, State::Stopping, false, 0},
      {State::Scrolling, Input::Lost, State::Closed, true, 0},

      {State::Stopping, Input::Paint, State::Stopping, false, 0},
      {State::Stopping, Input::Esc, State::Stopping, false, 0},
      {State::Stopping, Input::OtherKey, State::Stopping, false, 0},
      {State::Stopping, Input::Timer, State::Closed, true, 1},
      {State::Stopping, Input::Move, State::Stopping, false, 0},
      {State::Stopping, Input::LeftDown, State::Stopping, false, 0},
      {State::Stopping, Input::RightUp, State::Stopping, false, 0},
      {State::Stopping, Input::Cancel, State::Stopping, false, 0},
      {State::Stopping, Input::Lost, State::Closed, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(stateName(row.from)) + " + " + inputName(row.input));
    Desk s;
    bringTo(s, row.from);
    ASSERT_EQ(s.capture.state(), row.from);
    const fake::FakeCounters before = s.desktop.counters();

    apply(s, row.input);

    const fake::FakeCounters after = s.desktop.counters();
    EXPECT_EQ(s.capture.state(), row.to);
    EXPECT_EQ(s.capture.saved(), row.saved);
    EXPECT_EQ(s.images.size(), row.saved ? 1u : 0u);
    EXPECT_EQ(after.scrollRequests - before.scrollRequests, row.scrollSteps);
    EXPECT_EQ(after.callsAfterLost, 0);
    if (row.to == State::Closed) {
      const bool lost = row.input == Input::Lost;
      EXPECT_EQ(after.overlaysDestroyed, lost ? 0 : 1);
      EXPECT_FALSE(s.capture.target());
      EXPECT_EQ(s.capture.canvas(), nullptr);
      if (row.from != State::Picking && !lost) {
        EXPECT_FALSE(after.pointerConfined);
        EXPECT_FALSE(after.timerArmed);
      }
      // A stop while scrolling saves the frames so far as stopped.
      const CaptureOutcome savedAs =
          row.from == State::Stopping ? CaptureOutcome::Stopped : CaptureOutcome::Saved;
      EXPECT_EQ(s.capture.outcome(), row.saved ? savedAs : CaptureOutcome::Cancelled);
    } else {
      EXPECT_EQ(after.overlaysDestroyed, 0);
      // While scrolling the target and the pointer stay put.
      if (row.from != State::Picking) {
        EXPECT_EQ(s.capture.target()->handle, kEditor);
        EXPECT_EQ(after.confines, before.confines);
        EXPECT_TRUE(after.pointerConfined);
      }
    }
    if (row.from == State::Picking && row.to == State::Picking) {
      EXPECT_EQ(after.grabs, before.grabs);
    }
    if (row.from == State::Picking && row.input == Input::Move) {
      EXPECT_EQ(s.capture.target()->handle, kOther);
    }
    if (row.to == State::Scrolling && row.from == State::Picking) {
      // The click takes the framed window, wherever it lands.
      EXPECT_EQ(s.capture.target()->handle, kEditor);
      EXPECT_EQ(after.lastScrolled, kEditor);
      EXPECT_TRUE(after.timerArmed);
    }
    // Events after the end are ignored.
    const int32_t calls = s.desktop.counters().grabs + s.desktop.counters().timerArms;
    if (row.to == State::Closed) {
      s.capture.handleEvent(Event{EventType::Timer});
      s.capture.handleEvent(Event{EventType::LeftButtonDown, 300, 300});
      s.capture.cancel();
      EXPECT_EQ(s.desktop.counters().grabs + s.desktop.counters().timerArms, calls);
    }
  }
}

// Timer ticks until the content stops moving: the capture saves and closes
// by itself, and the image is the document.
TEST(ScrollCaptureTest, ScrollsToTheEndAndSaves) {
  for (bool needsRepaint : {false, true}) {
    SCOPED_TRACE(needsRepaint ? "repaint before frame 0" : "frame 0 at the click");
    FakeOptions options;
    options.needsRepaint = needsRepaint;
    Desk s(options);
    s.view->headerRows = 30;
    s.view->footerRows = 20;
    s.desktop.moveAt(0, 300, 300);
    s.desktop.leftDownAt(0, 300, 300);
    ASSERT_TRUE(s.capture.open());
    s.capture.handleEvent(s.desktop.nextEvent());
    s.capture.handleEvent(s.desktop.nextEvent());
    ASSERT_EQ(s.capture.state(), State::Scrolling);
    // Frame 0 and the first step come at the click, or at the first tick
    // when the window beneath the hole needs to repaint first.
    EXPECT_EQ(s.desktop.counters().grabs, needsRepaint ? 1 : 2);
    EXPECT_EQ(s.desktop.counters().scrollRequests, needsRepaint ? 0 : 1);
    EXPECT_TRUE(s.desktop.counters().pointerConfined);
    EXPECT_EQ(s.desktop.counters().confineX, 300);

    s.capture.eventLoop();
    const fake::FakeCounters c = s.desktop.counters();
    EXPECT_TRUE(s.capture.saved());
    ASSERT_EQ(s.images.size(), 1u);
    EXPECT_EQ(fake::compareWithDocument(s.images[0], s.desktop, kEditor), "");
    EXPECT_EQ(c.framesBlack, 0);
    EXPECT_FALSE(c.pointerConfined);
    EXPECT_EQ(c.releases, 1);
    EXPECT_EQ(c.overlaysDestroyed, 1);
    EXPECT_FALSE(c.timerArmed);
    EXPECT_FALSE(c.starved);
    EXPECT_EQ(c.lastScrolled, kEditor);
    // One request per frame that moved, plus the one after the last frame.
    EXPECT_EQ(c.scrollRequests, s.capture.stitchStats().framesUsed);
    // 200 ms apart, counted from the end of each tick.
    EXPECT_EQ(s.desktop.now(), static_cast<uint32_t>(c.ticks) * kTickIntervalMs);
  }
}

// The picked area of the overlay is the colour key, so the screen shows the
// live window there; the highlight stays around it.
TEST(ScrollCaptureTest, HoleShowsTheLiveWindow) {
  Desk s;
  bringTo(s, State::Scrolling);
  const Image overlay = s.desktop.overlayPixels();
  EXPECT_EQ(overlay.argbAt(102, 102), 0xFFAE3335u);
  EXPECT_EQ(overlay.argbAt(701, 501), 0xFFAE3335u);
  EXPECT_EQ(overlay.argbAt(101, 300), 0xFF697FDAu);
  EXPECT_EQ(overlay.argbAt(702, 300), 0xFF697FDAu);
  EXPECT_EQ(s.desktop.counters().colorKeyRgb, 0xAE3335u);
  // Through the hole the screen shows the window as it is now, one step
  // down, not the frozen desktop.
  const Image live = s.desktop.screen(fake::frameRect(kEditorRect));
  const Image doc = s.desktop.document(kEditor);
  EXPECT_EQ(std::memcmp(live.row(0), doc.row(kFrameInset + kStep) + 4 * kFrameInset, 4 * 580), 0);
}

TEST(ScrollCaptureTest, ClicksThatCannotStartStayPicking) {
  {
    SCOPED_TRACE("no window framed yet");
    Desk s;
    ASSERT_TRUE(s.capture.open());
    s.deliver(EventType::LeftButtonDown, 300, 300);
    EXPECT_EQ(s.capture.state(), State::Picking);
    EXPECT_EQ(s.desktop.counters().confines, 0);
    s.deliver(EventType::MouseMove, 300, 300);
    s.deliver(EventType::LeftButtonDown, 300, 300);
    EXPECT_EQ(s.capture.state(), State::Scrolling);
  }
  const struct {
    const char* name;
    Rect rect;
    bool starts;
  } sizes[] = {
      {"frame 20 wide", {100, 100, 124, 504}, false},
      {"frame 21 wide", {100, 100, 125, 504}, true},
      {"frame too low", {100, 100, 704, 100 + kMinFrameHeight + 3}, false},
      {"frame just high enough", {100, 100, 704, 100 + kMinFrameHeight + 4}, true},
  };
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.name);
    Desk s({}, size.rect);
    ASSERT_TRUE(s.capture.open());
    s.deliver(EventType::MouseMove, 110, 110);
    ASSERT_EQ(s.capture.target()->handle, kEditor);
    s.deliver(EventType::LeftButtonDown, 110, 110);
    EXPECT_EQ(s.capture.state(), size.starts ? State::Scrolling : State::Picking);
    EXPECT_EQ(s.desktop.counters().confines, size.starts ? 1 : 0);
  }
}

// A click on the highlight (outside the hole) holds the pointer and sends
// the steps inside the hole, where they reach the window.
TEST(ScrollCaptureTest, ClickOnTheWindowEdgeScrollsInsideTheHole) {
  Desk s;
  ASSERT_TRUE(s.capture.open());
  s.deliver(EventType::MouseMove, 100, 504);  // the inclusive corner still hits
  s.deliver(EventType::LeftButtonDown, 100, 504);
  const fake::FakeCounters c = s.desktop.counters();
  EXPECT_EQ(c.confineX, 102);
  EXPECT_EQ(c.confineY, 501);
  EXPECT_EQ(c.scrollX, 102);
  EXPECT_EQ(c.scrollY, 501);
}

// Esc while scrolling: the next tick still takes its frame and sends its
// step, then the frames so far are saved.
TEST(ScrollCaptureTest, StopRequestSavesTheFramesSoFar) {
  Desk s;
  s.desktop.moveAt(0, 300, 300);
  s.desktop.leftDownAt(0, 300, 300);
  s.desktop.keyAt(960, true);  // just before the fifth tick
  EXPECT_TRUE(s.capture.run());
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].height, 400 + 5 * kStep);
  EXPECT_EQ(fake::compareWithDocument(s.images[0], s.desktop, kEditor, /*prefix=*/true), "");
  EXPECT_EQ(s.desktop.counters().scrollRequests, 6);
  EXPECT_EQ(s.desktop.counters().ticks, 5);
  EXPECT_FALSE(s.desktop.counters().pointerConfined);
}

TEST(ScrollCaptureTest, FailedGrabs) {
  {
    SCOPED_TRACE("a later frame fails: the frames so far are saved");
    FakeOptions options;
    options.failGrabsFrom = 2 + 2 * kSettleGrabs;  // snapshot, frame 0, two settled frames
    Desk s(options);
    s.desktop.moveAt(0, 300, 300);
    s.desktop.leftDownAt(0, 300, 300);
    s.capture.run();
    ASSERT_EQ(s.images.size(), 1u);
    EXPECT_EQ(s.images[0].height, 400 + 2 * kStep);
    EXPECT_EQ(s.capture.outcome(), CaptureOutcome::Saved);
  }
  {
    SCOPED_TRACE("frame 0 fails: no image, everything released");
    FakeOptions options;
    options.failGrabsFrom = 1;
    Desk s(options);
    s.desktop.moveAt(0, 300, 300);
    s.desktop.leftDownAt(0, 300, 300);
    EXPECT_FALSE(s.capture.run());
    EXPECT_TRUE(s.images.empty());
    EXPECT_EQ(s.capture.outcome(), CaptureOutcome::SaveFailed);
    const fake::FakeCounters c = s.desktop.counters();
    EXPECT_FALSE(c.pointerConfined);
    EXPECT_EQ(c.overlaysDestroyed, 1);
    EXPECT_EQ(c.scrollRequests, 0);
  }
  {
    SCOPED_TRACE("the desktop snapshot fails: the overlay still works");
    FakeOptions options;
    options.failGrabsFrom = 0;
    Desk s(options);
    s.desktop.keyAt(0, true);
    EXPECT_FALSE(s.capture.run());
    EXPECT_EQ(s.capture.outcome(), CaptureOutcome::Cancelled);
  }
}

TEST(ScrollCaptureTest, LostConnectionEndsAtOnce) {
  {
    SCOPED_TRACE("while scrolling: the frames so far are saved");
    Desk s;
    s.desktop.moveAt(0, 300, 300);
    s.desktop.leftDownAt(0, 300, 300);
    s.desktop.loseAt(500);
    s.capture.run();
    ASSERT_EQ(s.images.size(), 1u);
    EXPECT_EQ(s.images[0].height, 400 + 2 * kStep);
    const fake::FakeCounters c = s.desktop.counters();
    EXPECT_EQ(c.callsAfterLost, 0);
    EXPECT_EQ(c.overlaysDestroyed, 0);
    EXPECT_EQ(c.releases, 0);
  }
  {
    SCOPED_TRACE("while waiting for frame 0: nothing to save");
    FakeOptions options;
    options.needsRepaint = true;
    Desk s(options);
    s.desktop.moveAt(0, 300, 300);
    s.desktop.leftDownAt(0, 300, 300);
    s.desktop.loseAt(100);
    s.capture.run();
    EXPECT_TRUE(s.images.empty());
    EXPECT_EQ(s.capture.outcome(), CaptureOutcome::SaveFailed);
    EXPECT_EQ(s.desktop.counters().callsAfterLost, 0);
  }
}

TEST(ScrollCaptureTest, NoDesktop) {
  for (bool connectFails : {true, false}) {
    FakeOptions options;
    options.connectFails = connectFails;
    options.overlayFails = !connectFails;
    Desk s(options);
    EXPECT_FALSE(s.capture.run());
    EXPECT_EQ(s.capture.outcome(), CaptureOutcome::NoDesktop);
    EXPECT_FALSE(s.capture.error().empty());
    EXPECT_TRUE(s.capture.closed());
    EXPECT_EQ(s.desktop.counters().overlaysCreated, 0);
  }
}

// At the height limit the capture finishes with the rows up to it.
TEST(ScrollCaptureTest, HeightLimitFinishesTheCapture) {
  const Rect narrow{0, 0, 124, 404};
  CaptureOptions options;
  options.maxExtent = 5000;
  Desk s({}, narrow, options);
  s.view->page = fake::makePage(124, 7000, 3);
  s.view->steps = {300};
  s.desktop.moveAt(0, 50, 50);
  s.desktop.leftDownAt(0, 50, 50);
  s.capture.run();
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].height, 5000);
  EXPECT_EQ(s.capture.stitchStats().end, StitchEnd::Limit);
  EXPECT_EQ(s.capture.outcome(), CaptureOutcome::Limit);
  EXPECT_EQ(fake::compareWithDocument(s.images[0], s.desktop, kEditor, /*prefix=*/true), "");
}

// The real sink: an RGBA PNG at the path (written as the capture goes),
// replaced atomically, whole or cut at the height limit; a path that cannot
// be written is reported, and leaves nothing behind.
TEST(ScrollCaptureTest, WritesThePngFile) {
  SKIP_WITHOUT_IMAGE_CODEC();
  char dir[] = "/tmp/scroll_capture_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/capture.png";
  for (const int32_t maxHeight : {kMaxImageHeight, 2345}) {
    {
      std::ofstream old(path);
      old << "old contents";
    }
    FakeDesktop desktop;
    fake::addScrollWindow(desktop, kEditor, kEditorRect, fake::makePage(604, 4000, 2), {100});
    desktop.moveAt(0, 300, 300);
    desktop.leftDownAt(0, 300, 300);
    CaptureOptions options;
    options.maxExtent = maxHeight;
    ScrollCapture capture(desktop, path, options);
    EXPECT_TRUE(capture.run());
    const bool cut = maxHeight < kMaxImageHeight;
    EXPECT_EQ(capture.outcome(), cut ? CaptureOutcome::Limit : CaptureOutcome::Saved);

    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    Image decoded;
    ASSERT_TRUE(decodeImage(bytes.data(), bytes.size(), decoded));
    if (cut) {
      EXPECT_EQ(decoded.height, maxHeight);
    }
    EXPECT_EQ(fake::compareWithDocument(decoded, desktop, kEditor, /*prefix=*/cut), "");
  }

  FakeDesktop desktop2;
  fake::addScrollWindow(desktop2, kEditor, kEditorRect, fake::makePage(604, 1200, 2), {100});
  desktop2.moveAt(0, 300, 300);
  desktop2.leftDownAt(0, 300, 300);
  ScrollCapture failing(desktop2, std::string(dir) + "/missing/capture.png");
  EXPECT_FALSE(failing.run());
  EXPECT_EQ(failing.outcome(), CaptureOutcome::SaveFailed);
  EXPECT_FALSE(failing.error().empty());

  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace dcap
