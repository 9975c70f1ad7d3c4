// The caller's steering of a scrolling capture on the fake desktop: scroll
// methods and their fallback, the start from the top, the direction right,
// limits, reasons, progress and delays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "strata/core/capture_control.h"
#include "strata/core/scroll_capture.h"
#include "strata/core/stitch_axis.h"
#include "tests/fake/fake_desktop.h"
#include "tests/fake/stitch_check.h"

namespace dcap {
namespace {

using fake::FakeDesktop;
using fake::FakeOptions;
using M = ScrollMethod;

constexpr WindowHandle kWindow = 10;
const Rect kRect{100, 100, 704, 504};  // frames of 600 x 400
constexpr int32_t kStep = 40;

// One capture of a scrollable window whose image goes to `image`, run to its
// end: the pointer clicks the window at once.
struct Capture {
  Capture(FakeOptions fakeOptions, CaptureOptions options, std::vector<M> answers,
          int32_t pageRows = 1200, bool horizontal = false)
      : desktop(fakeOptions) {
    const int32_t across = horizontal ? kRect.height() : kRect.width();
    view = fake::addScrollWindow(desktop, kWindow, kRect, fake::makePage(across, pageRows, 7),
                                 {kStep});
    view->answers = std::move(answers);
    view->horizontal = horizontal;
    view->scrollbarWidth = 0;
    options.scrollBarWidth = 0;
    options.onFrame = [this](const FrameProgress& p) { frames.push_back(p); };
    capture = std::make_unique<ScrollCapture>(desktop, "unused.png", options);
    capture->setImageSink([this](const Image& i, std::string&) {
      image = i;
      return true;
    });
  }
  void go() {
    desktop.moveAt(0, 300, 300);
    desktop.leftDownAt(0, 300, 300);
    capture->run();
  }
  // The document as the capture must show it: the window's full scroll less
  // the frame inset, in the window's orientation; `rows` of it when given.
  Image expected(int32_t rows = -1) {
    Image doc = desktop.document(kWindow);
    const bool across = view->horizontal;
    if (across) doc = transposeImage(doc);
    const int32_t w = doc.width - 2 * kFrameInset;
    const int32_t h = rows >= 0 ? rows : doc.height - 2 * kFrameInset;
    Image out(w, h);
    for (int32_t y = 0; y < h; ++y) {
      std::memcpy(out.row(y), doc.row(y + kFrameInset) + 4 * kFrameInset, out.stride());
    }
    return across ? transposeImage(out) : out;
  }

  FakeDesktop desktop;
  std::shared_ptr<fake::ScrollView> view;
  std::unique_ptr<ScrollCapture> capture;
  Image image;
  std::vector<FrameProgress> frames;
};

std::string names(const std::vector<M>& methods) {
  std::string out;
  for (M m : methods) out += std::string(out.empty() ? "" : " ") + scrollMethodName(m);
  return out;
}

// Which method moves the window, and what a window that answers none gives.
TEST(ScrollOptionsTest, MethodsFallBackUntilOneMoves) {
  struct Row {
    const char* what;
    std::vector<M> platform;
    M requested;
    std::vector<M> answers;
    CaptureOutcome outcome;
    M method;
    const char* sent;  // the methods of the forward steps, in order (the repeats of the last cut)
    int32_t idleSteps = 0;
  };
  const std::vector<M> win = {M::Message, M::Wheel, M::Keys};
  const std::vector<M> x11 = {M::Wheel, M::Keys};
  const Row rows[] = {
      {"message answers", win, M::Auto, {M::Message}, CaptureOutcome::Saved, M::Message, "message"},
      {"wheel only", win, M::Auto, {M::Wheel}, CaptureOutcome::Saved, M::Wheel, "message wheel"},
      {"keys only", win, M::Auto, {M::Keys}, CaptureOutcome::Saved, M::Keys, "message wheel keys"},
      {"keys only on x11", x11, M::Auto, {M::Keys}, CaptureOutcome::Saved, M::Keys, "wheel keys"},
      {"ignores everything",
       win,
       M::Auto,
       {},
       CaptureOutcome::NotScrollable,
       M::Auto,
       "message wheel keys"},
      {"keys asked for", win, M::Keys, {M::Wheel, M::Keys}, CaptureOutcome::Saved, M::Keys, "keys"},
      {"wheel asked for, keys answer",
       x11,
       M::Wheel,
       {M::Keys},
       CaptureOutcome::NotScrollable,
       M::Auto,
       "wheel"},
      // clang-format off
      {"the first Page Down moves only the caret", x11, M::Auto, {M::Keys}, CaptureOutcome::Saved,
       M::Keys, "wheel keys", 1},
      // clang-format on
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeOptions fo;
    fo.methods = row.platform;
    CaptureOptions o;
    o.method = row.requested;
    Capture r(fo, o, row.answers);
    r.view->idleSteps = row.idleSteps;
    r.go();
    EXPECT_EQ(r.capture->outcome(), row.outcome);
    EXPECT_EQ(r.capture->summary().method, row.method);
    std::vector<M> sent = r.desktop.counters().methodsSent;
    while (sent.size() > 1 && sent[sent.size() - 1] == sent[sent.size() - 2]) sent.pop_back();
    EXPECT_EQ(names(sent), row.sent);
    if (row.outcome == CaptureOutcome::NotScrollable) {
      EXPECT_TRUE(framesEqual(r.image, r.expected(kRect.height() - 2 * kFrameInset)));
      EXPECT_EQ(r.capture->summary().frames, 1);
    } else {
      EXPECT_TRUE(framesEqual(r.image, r.expected()));
    }
  }
}

// fromTop starts at the document's first row from a window scrolled part-way,
// by a jump (keys, messages) or step by step (the wheel), whichever answers.
TEST(ScrollOptionsTest, FromTopStartsAtTheFirstRow) {
  struct Row {
    const char* what;
    std::vector<M> answers;
    bool fromTop;
    int32_t startsAt;  // document row of the image's first row
  };
  const Row rows[] = {
      {"keys jump", {M::Keys}, true, 0},
      {"wheel steps", {M::Wheel}, true, 0},
      {"message jump", {M::Message, M::Wheel}, true, 0},
      {"where the window is", {M::Wheel}, false, 333},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeOptions fo;
    fo.methods = {M::Message, M::Wheel, M::Keys};
    CaptureOptions o;
    o.fromTop = row.fromTop;
    Capture r(fo, o, row.answers);
    r.view->position = 333;
    r.go();
    EXPECT_EQ(r.capture->outcome(), CaptureOutcome::Saved);
    const Image whole = r.expected();
    Image tail(whole.width, whole.height - row.startsAt);
    std::memcpy(tail.pixels.data(), whole.row(row.startsAt), tail.pixels.size());
    EXPECT_TRUE(framesEqual(r.image, tail));
    EXPECT_EQ(r.desktop.counters().toStartRequests > 0, row.fromTop);
  }
}

// A window that scrolls right is stitched side by side, column for column.
TEST(ScrollOptionsTest, DirectionRightStitchesColumns) {
  FakeOptions fo;
  CaptureOptions o;
  o.direction = ScrollDirection::Right;
  o.fromTop = true;
  Capture r(fo, o, {M::Wheel}, 2000, /*horizontal=*/true);
  r.view->position = 250;
  r.go();
  EXPECT_EQ(r.capture->outcome(), CaptureOutcome::Saved);
  EXPECT_EQ(r.image.height, kRect.height() - 2 * kFrameInset);
  EXPECT_EQ(r.image.width, 2000 - 2 * kFrameInset);
  EXPECT_TRUE(framesEqual(r.image, r.expected()));
  ASSERT_FALSE(r.frames.empty());
  EXPECT_EQ(r.frames.back().width, r.image.width);
}

// Limits end the capture with the frames so far; a stop while scrolling is
// told apart from the end of the document.
TEST(ScrollOptionsTest, LimitsAndStop) {
  struct Row {
    const char* what;
    int32_t maxExtent;
    int32_t maxSteps;
    uint32_t timeoutMs;
    uint32_t escAtMs;  // 0: none
    CaptureOutcome outcome;
    int32_t rows;  // of the image
  };
  const int32_t frame = kRect.height() - 2 * kFrameInset;
  const Row rows[] = {
      {"maxHeight", 500, 0, 0, 0, CaptureOutcome::Limit, 500},
      {"maxSteps", 0, 3, 0, 0, CaptureOutcome::Limit, frame + 3 * kStep},
      {"timeout", 0, 0, 1000, 0, CaptureOutcome::Limit, frame + 5 * kStep},
      {"Esc", 0, 0, 0, 960, CaptureOutcome::Stopped, frame + 5 * kStep},  // before the 5th tick
      {"the end within the limits", 5000, 100, 100000, 0, CaptureOutcome::Saved,
       1200 - 2 * kFrameInset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CaptureOptions o;
    o.maxExtent = row.maxExtent;
    o.maxSteps = row.maxSteps;
    o.timeoutMs = row.timeoutMs;
    Capture r(FakeOptions(), o, {M::Wheel});
    if (row.escAtMs > 0) r.desktop.keyAt(row.escAtMs, true);
    r.go();
    EXPECT_EQ(r.capture->outcome(), row.outcome);
    EXPECT_EQ(r.image.height, row.rows);
    EXPECT_TRUE(framesEqual(r.image, r.expected(row.rows)));
    EXPECT_EQ(r.capture->summary().height, row.rows);
  }
}

// onFrame runs once per stitched frame, in order, with a growing image.
TEST(ScrollOptionsTest, ProgressOncePerFrame) {
  FakeOptions fo;
  fo.methods = {M::Wheel, M::Keys};
  Capture r(fo, CaptureOptions(), {M::Keys});
  r.go();
  const CaptureSummary summary = r.capture->summary();
  ASSERT_EQ(static_cast<int32_t>(r.frames.size()), summary.frames);
  ASSERT_GT(summary.frames, 2);
  for (size_t i = 0; i < r.frames.size(); ++i) {
    EXPECT_EQ(r.frames[i].index, static_cast<int32_t>(i));
    EXPECT_EQ(r.frames[i].width, kRect.width() - 2 * kFrameInset);
    if (i == 0) continue;
    EXPECT_GT(r.frames[i].height, r.frames[i - 1].height);
    EXPECT_EQ(r.frames[i].offset, r.frames[i].height - r.frames[i - 1].height);
    EXPECT_EQ(r.frames[i].method, M::Keys);
  }
  EXPECT_EQ(r.frames[0].method, M::Auto);  // nothing had moved yet
  EXPECT_EQ(r.frames.back().height, r.image.height);
}

// The first step waits startDelay after the pick; steps follow stepDelay apart.
TEST(ScrollOptionsTest, Delays) {
  CaptureOptions o;
  o.startDelayMs = 700;
  o.stepDelayMs = 50;
  o.maxSteps = 4;
  Capture r(FakeOptions(), o, {M::Wheel});
  r.go();
  EXPECT_EQ(r.capture->outcome(), CaptureOutcome::Limit);
  EXPECT_EQ(r.desktop.counters().scrollRequests, 4);
  EXPECT_EQ(r.desktop.now(), 700u + 4 * 50u);
}

// A path that cannot be written is refused before the overlay is shown.
TEST(ScrollOptionsTest, UnwritablePathRefusedAtOnce) {
  FakeDesktop desktop;
  fake::addScrollWindow(desktop, kWindow, kRect, fake::makePage(600, 1200, 7), {kStep});
  EXPECT_EQ(runScrollCapture(fake::borrow(desktop), "/nonexistent-folder/x.png"),
            CaptureOutcome::SaveFailed);
  EXPECT_EQ(desktop.counters().overlaysCreated, 0);
  EXPECT_EQ(desktop.counters().connects, 0);
}

}  // namespace
}  // namespace dcap
