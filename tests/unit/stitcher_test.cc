#include "strata/core/stitcher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "strata/core/picking.h"
#include "tests/fake/fake_desktop.h"
#include "tests/fake/stitch_check.h"

namespace dcap {
namespace {

using fake::FakeDesktop;
using fake::FakeOptions;

constexpr WindowHandle kWindow = 42;

Image solidFrame(int32_t w, int32_t h, uint32_t argb) {
  Image image(w, h);
  fake::fillImage(image, Rect{0, 0, w, h}, argb);
  return image;
}

TEST(FramesEqualTest, ComparesEveryByteOfSameSizedFrames) {
  const Image base = fake::makePage(64, 48, 7);
  EXPECT_TRUE(framesEqual(base, base));
  EXPECT_TRUE(framesEqual(Image(), Image()));
  EXPECT_FALSE(framesEqual(base, fake::makePage(64, 47, 7)));
  EXPECT_FALSE(framesEqual(base, fake::makePage(63, 48, 7)));
  // One channel of one pixel, alpha included, anywhere in the frame.
  for (size_t channel = 0; channel < 4; ++channel) {
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{63, 47}, std::pair{31, 20}}) {
      Image changed = base;
      changed.row(y)[4 * x + channel] ^= 1;
      EXPECT_FALSE(framesEqual(base, changed)) << "channel " << channel << " at " << x << "," << y;
    }
  }
}

TEST(StitcherTest, FrameSizeLimits) {
  EXPECT_FALSE(frameSizeUsable(kRightCrop, 400));
  EXPECT_TRUE(frameSizeUsable(kRightCrop + 1, 400));
  EXPECT_FALSE(frameSizeUsable(400, kMinFrameHeight - 1));
  EXPECT_TRUE(frameSizeUsable(400, kMinFrameHeight));

  Stitcher tooNarrow(kRightCrop, 100);
  EXPECT_FALSE(tooNarrow.start(solidFrame(kRightCrop, 100, 0xFF000000)));
  Stitcher stitcher(100, 100);
  EXPECT_FALSE(stitcher.start(solidFrame(100, 99, 0xFF000000)));
  EXPECT_EQ(stitcher.add(solidFrame(100, 100, 0xFF000000)).kind, StepKind::Ignored);
  ASSERT_TRUE(stitcher.start(solidFrame(100, 100, 0xFF000000)));
  EXPECT_EQ(stitcher.add(solidFrame(100, 99, 0xFF000000)).kind, StepKind::Ignored);
}

// A single frame: frame 0 whole, the rightmost kRightCrop columns transparent
// and every copied pixel opaque even where the frame had alpha.
TEST(StitcherTest, OneFrameIsFrameZeroWithTransparentRightEdge) {
  Image frame = fake::makePage(120, 64, 3);
  frame.row(10)[4 * 5 + 3] = 0x20;  // a translucent pixel in the copied part
  Stitcher stitcher(120, 64);
  ASSERT_TRUE(stitcher.start(frame));
  const StepResult step = stitcher.add(frame);
  EXPECT_EQ(step.kind, StepKind::Unchanged);
  EXPECT_TRUE(step.finished);
  const Image image = stitcher.finish();
  ASSERT_EQ(image.width, 120);
  ASSERT_EQ(image.height, 64);
  for (int32_t y = 0; y < 64; ++y) {
    for (int32_t x = 0; x < 120; ++x) {
      if (x >= 100) {
        ASSERT_EQ(image.argbAt(x, y), 0u) << x << "," << y;
      } else {
        ASSERT_EQ(image.argbAt(x, y), frame.argbAt(x, y) | 0xFF000000u) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(stitcher.stats().end, StitchEnd::Unchanged);
  EXPECT_EQ(stitcher.stats().framesUsed, 1);
}

struct PageCase {
  const char* name;
  std::vector<int32_t> steps;
  int32_t header = 0;
  int32_t footer = 0;
  bool caret = false;
  bool animation = false;
};

void PrintTo(const PageCase& c, std::ostream* os) {
  *os << c.name << " header " << c.header << " footer " << c.footer << (c.caret ? " caret" : "")
      << (c.animation ? " animation" : "");
}

std::vector<int32_t> randomSteps(uint32_t seed, int32_t lo, int32_t hi, size_t count) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> pick(lo, hi);
  std::vector<int32_t> steps(count);
  for (int32_t& s : steps) s = pick(rng);
  return steps;
}

std::vector<PageCase> pageCases() {
  std::vector<PageCase> cases;
  const std::vector<std::pair<const char*, std::vector<int32_t>>> steps = {
      {"step16", {16}},
      {"step48", {48}},
      {"step100", {100}},
      {"step400", {400}},
      {"mixed", randomSteps(11, 8, 400, 64)},
  };
  for (const auto& [name, s] : steps) {
    cases.push_back({name, s});
    cases.push_back({name, s, 60, 40});
    cases.push_back({name, s, 60, 40, true, true});
  }
  return cases;
}

std::string caseName(const testing::TestParamInfo<PageCase>& info) {
  std::string name = info.param.name;
  if (info.param.header > 0) name += "_bars";
  if (info.param.caret) name += "_caret";
  if (info.param.animation) name += "_animation";
  return name;
}

class StitchPageTest : public testing::TestWithParam<PageCase> {};

// A 1000 x 800 frame over a 6000-row document: the stitched image is the
// document row for row, header once at the top, footer once at the bottom.
TEST_P(StitchPageTest, ReproducesTheDocument) {
  const PageCase& c = GetParam();
  FakeDesktop desktop;
  const Rect rect{100, 50, 1104, 854};
  auto view = fake::addScrollWindow(desktop, kWindow, rect, fake::makePage(1004, 6000, 5), c.steps);
  view->headerRows = c.header;
  view->footerRows = c.footer;
  view->caret = c.caret;
  view->caretY = 6000 - 200;  // still in view when the scrolling ends
  view->animation = c.animation;
  view->animationRect = Rect{300, 2900, 360, 2924};

  const fake::StitchRun run = fake::stitchWindow(desktop, kWindow);
  EXPECT_EQ(compareWithDocument(run.image, desktop, kWindow), "");
  EXPECT_EQ(run.stats.end, StitchEnd::Unchanged);
  EXPECT_EQ(run.stats.unmatchedSteps, 0);
  if (c.header > 0) {
    EXPECT_GE(run.stats.headerRows, c.header - kFrameInset);
    EXPECT_GE(run.stats.footerRows, c.footer - kFrameInset);
  }
  // The capture ends with the first step that did not move the content.
  EXPECT_EQ(run.stats.framesSeen, run.stats.framesUsed + 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, StitchPageTest, testing::ValuesIn(pageCases()), caseName);

// Table rows that are all alike make every multiple of their height match as
// well; the offset of the earlier steps decides.
TEST(StitcherTest, PeriodicRowsFollowThePredictedStep) {
  FakeDesktop desktop;
  fake::addScrollWindow(desktop, kWindow, Rect{0, 0, 504, 404},
                        fake::makeTablePage(504, 3000, 300, 60, 9), {36});
  const fake::StitchRun run = fake::stitchWindow(desktop, kWindow);
  EXPECT_EQ(compareWithDocument(run.image, desktop, kWindow), "");
  // Every step moved 36 rows but the last, clamped at the end of the page.
  ASSERT_GT(run.stats.offsets.size(), 10u);
  for (size_t i = 0; i + 1 < run.stats.offsets.size(); ++i) {
    EXPECT_EQ(run.stats.offsets[i], 36) << "step " << i;
  }
}

// Alike table rows from the first frame on and a 16-row overlap: every
// multiple of the row height fits as well and no earlier step tells them
// apart. Nothing is guessed: the frames go in whole, and no offset other
// than the true one is ever taken.
TEST(StitcherTest, AmbiguousSmallOverlapIsNotGuessed) {
  FakeDesktop desktop;
  fake::addScrollWindow(desktop, kWindow, Rect{0, 0, 504, 404},
                        fake::makeTablePage(504, 3000, 0, 60, 9), {400 - 4 - 16});
  const fake::StitchRun run = fake::stitchWindow(desktop, kWindow);
  EXPECT_GT(run.stats.unmatchedSteps, 0) << describeStitch(run.stats);
  for (int32_t offset : run.stats.offsets) EXPECT_EQ(offset, 400 - 4 - 16);
  // Whole frames: the image holds every frame's rows, in order.
  EXPECT_EQ(run.image.height % 400, 0) << describeStitch(run.stats);
}

TEST(StitcherTest, WindowThatDoesNotScrollGivesFrameZero) {
  FakeDesktop desktop;
  auto view = fake::addScrollWindow(desktop, kWindow, Rect{0, 0, 404, 304},
                                    fake::makePage(404, 2000, 2), {});
  view->caret = true;  // blinks, but the content never moves
  view->caretY = 100;
  const fake::StitchRun run = fake::stitchWindow(desktop, kWindow);
  EXPECT_EQ(run.image.height, 300);
  EXPECT_EQ(run.stats.end, StitchEnd::Unchanged);
  EXPECT_EQ(run.stats.framesSeen, 2);
  EXPECT_EQ(compareWithDocument(run.image, desktop, kWindow, /*prefix=*/true), "");
}

// A step larger than the overlap can verify: nothing is guessed, each such
// frame is appended whole, and after kMaxUnmatchedSteps of them in a row the
// stitch ends.
TEST(StitcherTest, UnmatchedStepsAppendWholeFramesThenEnd) {
  FakeDesktop desktop;
  const Rect rect{0, 0, 404, 404};
  // Noise: no two rows alike, so no rows pass for sticky bars.
  Image page(404, 8000);
  std::mt19937 rng(4);
  for (size_t i = 0; i < page.pixels.size(); ++i) {
    page.pixels[i] = i % 4 == 3 ? 0xFF : static_cast<uint8_t>(rng());
  }
  fake::addScrollWindow(desktop, kWindow, rect, page, {390});
  const Rect frame = fake::frameRect(rect);
  std::vector<Image> frames;
  Stitcher stitcher(400, 400);
  frames.push_back(desktop.screen(frame));
  ASSERT_TRUE(stitcher.start(frames.back()));
  StepResult step;
  for (int32_t i = 0; i < kMaxUnmatchedSteps; ++i) {
    EXPECT_FALSE(step.finished);
    desktop.scrollStep(kWindow, 200, 200);
    frames.push_back(desktop.screen(frame));
    step = stitcher.add(frames.back());
    EXPECT_EQ(step.kind, StepKind::Unmatched);
  }
  EXPECT_TRUE(step.finished);
  EXPECT_EQ(stitcher.stats().end, StitchEnd::Replaced);
  const Image image = stitcher.finish();
  ASSERT_EQ(image.height, 400 * (kMaxUnmatchedSteps + 1));
  for (int32_t y = 0; y < image.height; ++y) {
    const Image& source = frames[y / 400];
    ASSERT_EQ(std::memcmp(image.row(y), source.row(y % 400), 4 * 380), 0) << "row " << y;
  }
}

// Content replaced in place at every step, as by a window that redraws
// instead of scrolling: the stitch gives up rather than running on.
TEST(StitcherTest, ReplacedContentEndsTheStitch) {
  FakeDesktop desktop;
  auto view = fake::addScrollWindow(desktop, kWindow, Rect{0, 0, 304, 304},
                                    fake::makePage(304, 4000, 8), {20});
  view->headerRows = 30;
  view->replaceAfterSteps = 2;
  const fake::StitchRun run = fake::stitchWindow(desktop, kWindow);
  EXPECT_EQ(run.stats.end, StitchEnd::Replaced);
  EXPECT_EQ(run.stats.offsets, (std::vector<int32_t>{20, 20}));
  EXPECT_EQ(run.stats.unmatchedSteps, kMaxUnmatchedSteps);
}

TEST(StitcherTest, HeightLimitCutsTheImageAndEnds) {
  FakeDesktop desktop;
  auto view = fake::addScrollWindow(desktop, kWindow, Rect{0, 0, 604, 404},
                                    fake::makePage(604, 6000, 6), {100});
  view->headerRows = 30;
  view->footerRows = 20;
  const fake::StitchRun run = fake::stitchWindow(desktop, kWindow, /*maxHeight=*/1500);
  EXPECT_EQ(run.image.height, 1500);
  EXPECT_EQ(run.stats.end, StitchEnd::Limit);
  EXPECT_EQ(compareWithDocument(run.image, desktop, kWindow, /*prefix=*/true), "");
}

TEST(StitcherTest, SummaryLine) {
  StitchStats stats;
  stats.framesSeen = 7;
  stats.framesUsed = 6;
  stats.offsets = {48, 48, 48, 48, 17};
  stats.headerRows = 58;
  stats.footerRows = 38;
  stats.end = StitchEnd::Unchanged;
  EXPECT_EQ(describeStitch(stats),
            "6 of 7 frames used, offsets 48x4 17, 0 unmatched, header 58, footer 38, ended: "
            "content stopped moving");
}

// --- Frames of real windows ---------------------------------------------------
//
// Each class of disturbance that real windows show, as a generated sequence
// of 1000 x 800 frames over a 6000-row document, checked row for row against
// the document.

using fake::PageKind;
using fake::SequenceCase;

constexpr int32_t kFrameW = 1000;
constexpr int32_t kFrameH = 800;

std::vector<SequenceCase> sequenceCases() {
  // Random steps from 10 rows to 90% of the body.
  const std::vector<int32_t> random800 = randomSteps(31, 10, 720, 97);
  const std::vector<int32_t> random700 = randomSteps(32, 10, 630, 97);
  const Rect quarter{100, 2000, 590, 2350};  // a quarter of the 980 x 700 body
  const Rect clock{600, 20, 648, 32};        // live pixels in the header
  const Rect button{880, 620, 940, 680};     // floating over the body's lower right
  std::vector<SequenceCase> cases;
  auto add = [&](SequenceCase c) { cases.push_back(std::move(c)); };
  {
    SequenceCase c;
    c.name = "clean_random_steps";
    c.steps = random800;
    add(c);
  }
  {
    SequenceCase c;
    c.name = "noise2_everywhere_bars_random_steps";
    c.steps = random700;
    c.header = 60;
    c.footer = 40;
    c.noise = 2;
    add(c);
  }
  {
    SequenceCase c;
    c.name = "noise1_half_the_pixels_step48";
    c.steps = {48};
    c.header = 60;
    c.footer = 40;
    c.sparseNoise = true;
    add(c);
  }
  {
    SequenceCase c;
    c.name = "noise2_step10";
    c.pageRows = 2400;
    c.steps = {10};
    c.header = 60;
    c.footer = 40;
    c.noise = 2;
    add(c);
  }
  {
    SequenceCase c;
    c.name = "animation_quarter_body_noise_random_steps";
    c.steps = random700;
    c.header = 60;
    c.footer = 40;
    c.noise = 2;
    c.animation = quarter;
    add(c);
  }
  {
    SequenceCase c;
    c.name = "live_header_floating_button_random_steps";
    c.steps = random700;
    c.header = 60;
    c.footer = 40;
    c.liveHeader = clock;
    c.floating = button;
    add(c);
  }
  {
    SequenceCase c;
    c.name = "periodic_rows_overlap16";
    c.page = PageKind::Table;
    c.steps = {kFrameH - 16};
    add(c);
  }
  {
    SequenceCase c;
    c.name = "periodic_rows_overlap20_bars_noise";
    c.page = PageKind::Table;
    c.steps = {700 - 20};
    c.header = 60;
    c.footer = 40;
    c.noise = 2;
    add(c);
  }
  {
    // Bars, and a step that leaves 20 rows of the 500-row body in view: a
    // first overlap that shows nothing to measure, periodic rows to the end
    // of the document (whose last step is shorter), a smooth gradient.
    SequenceCase c;
    c.name = "overlap20_bars_blank_first_overlap";
    c.page = PageKind::Table;
    c.pageRows = 2400;
    c.steps = {480};
    c.header = 30;
    c.footer = 30;
    c.frameHeight = 560;
    c.blank = Rect{0, 470, kFrameW, 510};
    add(c);
    c.blank = Rect{};
    c.name = "overlap20_bars_periodic_rows_to_the_end";
    c.page = PageKind::TableToEnd;
    add(c);
    c.name = "overlap20_bars_gradient";
    c.page = PageKind::Gradient;
    add(c);
  }
  {
    SequenceCase c;
    c.name = "blank_stretch_taller_than_window";
    c.page = PageKind::BlankStretch;
    c.steps = {120};
    c.header = 60;
    c.footer = 40;
    c.noise = 1;
    add(c);
  }
  {
    SequenceCase c;
    c.name = "frames_grabbed_mid_scroll";
    c.steps = {100, 180, 60};
    c.header = 60;
    c.footer = 40;
    c.tornFrames = {7, 20, 33};
    add(c);
  }
  {
    SequenceCase c;
    c.name = "bars_disturbed_once_live_header";
    c.steps = {48};
    c.header = 60;
    c.footer = 40;
    c.liveHeader = clock;
    c.headerGlitches = {9, 60};
    c.footerGlitches = {15};
    add(c);
  }
  return cases;
}

class StitchSequenceTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(StitchSequenceTest, ReproducesTheDocumentRowForRow) {
  const SequenceCase& c = GetParam();
  const fake::FrameSequence sequence(c, kFrameW, c.frameHeight > 0 ? c.frameHeight : kFrameH);
  const fake::StitchRun run = fake::stitchSequence(sequence);
  const fake::RowReport report = fake::compareRows(run.image, sequence);
  std::printf("  %-44s fidelity %.4f (%d duplicated, %d missing, %d wrong of %d rows): %s\n",
              GetParam().name, report.fidelity, report.duplicated, report.missing, report.wrong,
              report.trueRows, describeStitch(run.stats).c_str());
  EXPECT_GE(report.fidelity, 0.999);
  EXPECT_EQ(report.why, "");
  EXPECT_EQ(run.stats.end, StitchEnd::Unchanged);

  // Rows passed on as they become final make the same image, with only the
  // last few frames' rows held, however long the document.
  const fake::StitchRun streamed = fake::stitchSequence(sequence, kMaxImageHeight, true);
  EXPECT_EQ(streamed.image.height, run.image.height);
  EXPECT_TRUE(streamed.image.pixels == run.image.pixels) << "the streamed rows differ";
  EXPECT_LE(streamed.peakOpenRows, (kOpenSteps + 3) * kFrameH);
}

// A smooth gradient in a small window (the size of the test client's): each
// row is only a few levels off its neighbours, so the tolerant comparison
// fits nearby offsets nearly as well as the true one; the rows are exact.
TEST(StitchSequenceTest, SmoothGradientInASmallWindow) {
  for (const int32_t header : {0, 32}) {
    SequenceCase c;
    c.name = "smooth_gradient_small_window";
    c.page = PageKind::Gradient;
    c.pageRows = 1600;
    c.steps = {37};
    c.header = header;
    const fake::FrameSequence sequence(c, 476, 356);
    const fake::StitchRun run = fake::stitchSequence(sequence);
    const fake::RowReport report = fake::compareRows(run.image, sequence);
    EXPECT_EQ(report.fidelity, 1.0) << "header " << header << ": " << describeStitch(run.stats);
    EXPECT_EQ(run.stats.end, StitchEnd::Unchanged) << "header " << header;
  }
}

// A frame grabbed mid-scroll (torn) fits no offset and is held; a fresh
// grab of the same step takes its place, so nothing of it reaches the image.
TEST(StitchSequenceTest, ARetakeReplacesAHeldTornFrame) {
  SequenceCase torn;
  torn.name = "torn";
  torn.steps = {100, 180, 60};
  torn.header = 60;
  torn.footer = 40;
  torn.tornFrames = {7, 20};
  SequenceCase clean = torn;
  clean.tornFrames = {};
  const fake::FrameSequence grabs(torn, kFrameW, kFrameH);
  const fake::FrameSequence again(clean, kFrameW, kFrameH);
  Stitcher stitcher(kFrameW, kFrameH);
  ASSERT_TRUE(stitcher.start(grabs.frame(0)));
  int32_t retakes = 0;
  for (int32_t i = 1; i < grabs.frameCount(); ++i) {
    StepResult step = stitcher.add(grabs.frame(i));
    if (step.kind == StepKind::Unmatched && !step.finished) {
      ++retakes;
      step = stitcher.retake(again.frame(i));
      EXPECT_EQ(step.kind, StepKind::Moved) << "frame " << i;
    }
    if (step.finished) break;
  }
  EXPECT_EQ(retakes, 2);
  EXPECT_EQ(stitcher.retake(again.frame(1)).kind, StepKind::Ignored) << "nothing held";
  const StitchStats stats = stitcher.stats();
  const fake::RowReport report = fake::compareRows(stitcher.finish(), again);
  EXPECT_EQ(report.why, "") << describeStitch(stats);
  EXPECT_EQ(stats.unmatchedSteps, 0);
  EXPECT_EQ(stats.droppedFrames, 2);
}

// A long document through a row sink: memory holds the last frames, not the
// image; at the height limit the sink has the rows up to it; a sink that
// refuses rows ends the stitch.
TEST(StitchSequenceTest, RowSinkKeepsMemoryToTheLastFrames) {
  SequenceCase c;
  c.name = "long_document";
  c.pageRows = 30000;
  c.steps = {150};
  c.header = 20;
  c.footer = 10;
  const int32_t frameH = 200;
  const fake::FrameSequence sequence(c, 120, frameH);
  const fake::StitchRun whole = fake::stitchSequence(sequence);
  const fake::StitchRun streamed = fake::stitchSequence(sequence, kMaxImageHeight, true);
  EXPECT_EQ(fake::compareRows(streamed.image, sequence).why, "");
  EXPECT_TRUE(streamed.image.pixels == whole.image.pixels);
  EXPECT_LE(streamed.peakOpenRows, (kOpenSteps + 3) * frameH);

  const fake::StitchRun cut = fake::stitchSequence(sequence, 7777, true);
  EXPECT_EQ(cut.stats.end, StitchEnd::Limit);
  ASSERT_EQ(cut.image.height, 7777);
  EXPECT_TRUE(
      std::equal(cut.image.pixels.begin(), cut.image.pixels.end(), whole.image.pixels.begin()));

  Stitcher stitcher(120, frameH);
  fake::CollectingSink refusing(120, 1000);
  stitcher.setRowSink(&refusing);
  stitcher.start(sequence.frame(0));
  int32_t i = 1;
  while (i < sequence.frameCount() && !stitcher.add(sequence.frame(i)).finished) ++i;
  EXPECT_EQ(stitcher.stats().end, StitchEnd::SinkFailed);
  EXPECT_LT(i, 20);  // ended soon after the refusal, not at the document's end
  const int32_t callsAtEnd = refusing.calls;
  stitcher.finish();
  EXPECT_EQ(refusing.calls, callsAtEnd);  // nothing more after a refusal
}

INSTANTIATE_TEST_SUITE_P(Disturbances, StitchSequenceTest, testing::ValuesIn(sequenceCases()),
                         [](const testing::TestParamInfo<SequenceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dcap
