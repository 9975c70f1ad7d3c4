// Repaint pacing of the scroll steps (CaptureOptions::pace) on the fake
// desktop, in virtual time: the same image as the fixed tick, sooner, with
// the tick as the bound of every step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strata/core/scroll_capture.h"
#include "tests/fake/fake_desktop.h"
#include "tests/fake/stitch_check.h"

namespace dcap {
namespace {

using fake::FakeDesktop;
using fake::FakeOptions;

constexpr WindowHandle kEditor = 10;
const Rect kEditorRect{100, 100, 704, 504};  // frames of 600 x 400

struct CaptureRun {
  Image image;
  uint32_t clickToEndMs = 0;  // virtual time from the click to the save
  fake::FakeCounters counters;
  StitchStats stats;
  std::string mismatch;  // against the whole document; empty when it shows it
};

struct PaceSetup {
  ScrollPace pace = ScrollPace::Tick;
  bool reportsRepaints = false;
  int32_t repaintDelayMs = 0;
  bool caret = false;
  bool needsRepaint = false;
  int32_t firstRepaintDelayMs = -1;
  int32_t smoothMs = 0;
};

// One whole capture of an editor over a 1500-row page that scrolls 40 rows a
// step, clicked at virtual time 0.
CaptureRun capture(const PaceSetup& setup) {
  FakeOptions options;
  options.reportsRepaints = setup.reportsRepaints;
  options.needsRepaint = setup.needsRepaint;
  FakeDesktop desktop(options);
  auto view = fake::addScrollWindow(desktop, kEditor, kEditorRect,
                                    fake::makePage(kEditorRect.width(), 1500, 7), {40});
  view->headerRows = 24;
  view->footerRows = 16;
  view->repaintDelayMs = setup.repaintDelayMs;
  view->firstRepaintDelayMs = setup.firstRepaintDelayMs;
  view->smoothMs = setup.smoothMs;
  view->caret = setup.caret;
  CaptureOptions captureOptions;
  captureOptions.pace = setup.pace;
  ScrollCapture capture(desktop, "unused.png", captureOptions);
  CaptureRun run;
  capture.setImageSink([&run](const Image& image, std::string&) {
    run.image = image;
    return true;
  });
  desktop.moveAt(0, 300, 300);
  desktop.leftDownAt(0, 300, 300);
  EXPECT_TRUE(capture.run());
  run.clickToEndMs = desktop.now();
  run.counters = desktop.counters();
  run.stats = capture.stitchStats();
  if (!setup.caret) run.mismatch = fake::compareWithDocument(run.image, desktop, kEditor);
  return run;
}

TEST(ScrollPaceTest, RepaintPacingStitchesTheSameImageSooner) {
  struct Case {
    const char* name;
    bool reportsRepaints;
    int32_t repaintDelayMs;
    bool caret;
    bool needsRepaint;
  };
  const Case cases[] = {
      {"repaints reported, at once", true, 0, false, false},
      {"repaints reported, 30 ms late", true, 30, false, true},
      {"no reports: two agreeing grabs", false, 30, false, false},
      // The caret blinks at every tick, before the content has moved: that
      // repaint is not the step's, and the capture waits past it instead of
      // taking the unmoved content for the end of the page.
      {"no reports, a blinking caret", false, 60, true, false},
      {"repaints reported, a blinking caret", true, 60, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaceSetup tick{ScrollPace::Tick, c.reportsRepaints, c.repaintDelayMs, c.caret, c.needsRepaint};
    PaceSetup paced = tick;
    paced.pace = ScrollPace::Repaint;
    const CaptureRun a = capture(tick);
    const CaptureRun b = capture(paced);
    ASSERT_FALSE(a.image.empty());
    EXPECT_TRUE(framesEqual(a.image, b.image))
        << describeStitch(a.stats) << " / " << describeStitch(b.stats);
    EXPECT_EQ(a.stats.offsets, b.stats.offsets);
    EXPECT_EQ(b.mismatch, "");
    EXPECT_EQ(b.counters.scrollRequests, a.counters.scrollRequests);
    // Every step but the last one (which finds the end) takes its frame
    // well before the tick would, settle check included (the caret cases
    // wait 60 ms for a repaint, 25 for it to settle and the check's 30).
    const int32_t steps = a.counters.scrollRequests;
    ASSERT_GT(steps, 20);
    EXPECT_LT(b.clickToEndMs, a.clickToEndMs * 2 / 3)
        << b.clickToEndMs << " ms paced against " << a.clickToEndMs << " ms";
    EXPECT_GT(b.counters.repaintWaits, 0);
    EXPECT_EQ(a.counters.repaintWaits, 0) << "the fixed tick never waits for repaints";
  }
}

// A window that takes longer than a tick to repaint: a paced step waits for
// it no longer than the tick, and then takes what the window shows, as the
// tick does. Only the first step is given one more tick.
TEST(ScrollPaceTest, TheTickBoundsEveryStep) {
  for (bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "repaints reported" : "no reports");
    const CaptureRun a = capture({ScrollPace::Tick, reports, 250, false, false});
    const CaptureRun b = capture({ScrollPace::Repaint, reports, 250, false, false});
    EXPECT_TRUE(framesEqual(a.image, b.image));
    EXPECT_EQ(a.counters.scrollRequests, b.counters.scrollRequests);
    // Frame 0, the first step's frame after a second tick, and a second
    // step that had not repainted when its tick was over: the end.
    EXPECT_EQ(b.counters.scrollRequests, 2);
    EXPECT_EQ(a.clickToEndMs, 3 * kTickIntervalMs);
    EXPECT_LE(b.clickToEndMs, a.clickToEndMs);
  }
}

// Under load the window repaints the first step after more than a tick, and
// every later one at once: the capture waits for it instead of ending with
// frame 0, with either pace.
TEST(ScrollPaceTest, AFirstStepSlowToRepaintIsWaitedFor) {
  for (ScrollPace pace : {ScrollPace::Tick, ScrollPace::Repaint}) {
    for (bool reports : {true, false}) {
      SCOPED_TRACE(std::string(pace == ScrollPace::Tick ? "tick" : "repaint") +
                   (reports ? ", repaints reported" : ", no reports"));
      PaceSetup setup{pace, reports, 0, false, false};
      setup.firstRepaintDelayMs = 300;
      const CaptureRun run = capture(setup);
      EXPECT_EQ(run.mismatch, "") << describeStitch(run.stats);
      EXPECT_EQ(run.stats.end, StitchEnd::Unchanged);
    }
  }
}

// Smooth scrolling: every step glides for longer than a tick, and a grab
// during the glide is torn (its top half an animation frame ahead). Only
// settled frames are stitched, with either pace (the repaint a host reports
// is the glide's first).
TEST(ScrollPaceTest, FramesOfAGlidingWindowAreTakenSettled) {
  for (ScrollPace pace : {ScrollPace::Tick, ScrollPace::Repaint}) {
    for (bool reports : {true, false}) {
      SCOPED_TRACE(std::string(pace == ScrollPace::Tick ? "tick" : "repaint") +
                   (reports ? ", repaints reported" : ", no reports"));
      PaceSetup setup{pace, reports, 0, false, false};
      setup.smoothMs = 260;
      const CaptureRun run = capture(setup);
      EXPECT_EQ(run.mismatch, "") << describeStitch(run.stats);
      EXPECT_EQ(run.stats.end, StitchEnd::Unchanged);
    }
  }
}

}  // namespace
}  // namespace dcap
