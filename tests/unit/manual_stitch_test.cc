// The stitch in manual mode: frames the user scrolled to, either way, and
// rows that changed after they were appended.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "strata/core/capture_control.h"
#include "strata/core/scroll_capture.h"
#include "strata/core/stitcher.h"
#include "tests/fake/fake_desktop.h"

namespace dcap {
namespace {

constexpr int32_t kWidth = 320;
constexpr int32_t kFrameHeight = 240;

// The frame a window of kFrameHeight rows shows at page row `at`.
Image frameAt(const Image& page, int32_t at) {
  Image frame(page.width, kFrameHeight);
  for (int32_t r = 0; r < kFrameHeight; ++r) {
    std::memcpy(frame.row(r), page.row(at + r), page.stride());
  }
  return frame;
}

// "" when `image` is page rows [0, rows), every pixel; else the first row
// that differs.
std::string showsPage(const Image& image, const Image& page, int32_t rows) {
  if (image.width != page.width || image.height != rows) {
    return "image " + std::to_string(image.width) + "x" + std::to_string(image.height) +
           ", expected " + std::to_string(page.width) + "x" + std::to_string(rows);
  }
  for (int32_t r = 0; r < rows; ++r) {
    if (std::memcmp(image.row(r), page.row(r), page.stride()) != 0) {
      return "row " + std::to_string(r) + " differs";
    }
  }
  return "";
}

Image stitchManually(const std::vector<std::pair<const Image*, int32_t>>& frames,
                     bool replace = true) {
  Stitcher stitcher(kWidth, kFrameHeight, kMaxImageHeight, 0);
  stitcher.setManual(true);
  stitcher.setReplaceRows(replace);
  EXPECT_TRUE(stitcher.start(frameAt(*frames[0].first, frames[0].second)));
  for (size_t i = 1; i < frames.size(); ++i) {
    const StepResult r = stitcher.add(frameAt(*frames[i].first, frames[i].second));
    EXPECT_FALSE(r.finished) << "frame " << i << ": manual mode ends only when the user says";
  }
  return stitcher.finish();
}

TEST(ManualStitchTest, ScrollingBackAddsNothingTwice) {
  const Image page = fake::makePage(kWidth, 1600, 11);
  // Down, back up past earlier frames, down again, a frame repeated, up to
  // the top, and down beyond everything seen.
  const std::vector<int32_t> positions = {0,   74,  148, 111, 37,  0,   111, 185, 259,
                                          259, 222, 148, 333, 407, 296, 481, 555};
  std::vector<std::pair<const Image*, int32_t>> frames;
  for (int32_t p : positions) frames.push_back({&page, p});
  EXPECT_EQ(showsPage(stitchManually(frames), page, 555 + kFrameHeight), "");
}

TEST(ManualStitchTest, RowsChangedInsideOneBlockAreReplaced) {
  const Image page = fake::makePage(kWidth, 1600, 23);
  // The same page with a grey placeholder where a picture comes later, and
  // with a second grey block far from the first.
  Image placeholder = page;
  fake::fillImage(placeholder, Rect{40, 300, 200, 340}, 0xFF909090);
  Image twoBlocks = placeholder;
  fake::fillImage(twoBlocks, Rect{40, 365, 200, 380}, 0xFF909090);
  struct Case {
    const char* what;
    const Image* before;
    bool replace;
    bool replaced;
  };
  const Case cases[] = {
      {"a placeholder that became a picture", &placeholder, true, true},
      {"replacing switched off", &placeholder, false, false},
      {"changes in two blocks", &twoBlocks, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Appended with the placeholder; the picture is there when the user
    // scrolls back up to it (both blocks in view) and goes on past it.
    for (const int32_t back : {148, 259}) {
      SCOPED_TRACE("shown again at row " + std::to_string(back));
      const Image image = stitchManually({{c.before, 0},
                                          {c.before, 111},
                                          {c.before, 222},
                                          {c.before, 333},
                                          {&page, back},
                                          {&page, 407}},
                                         c.replace);
      const std::string same = showsPage(image, page, 407 + kFrameHeight);
      if (c.replaced) {
        EXPECT_EQ(same, "");
      } else {
        EXPECT_NE(same, "") << "rows were replaced";
        EXPECT_EQ(image.height, 407 + kFrameHeight);
      }
    }
  }
}

// Scripted captures keep their rows as they were appended.
TEST(ManualStitchTest, OffOutsideManualMode) {
  Stitcher stitcher(kWidth, kFrameHeight, kMaxImageHeight, 0);
  const Image page = fake::makePage(kWidth, 800, 5);
  Image placeholder = page;
  fake::fillImage(placeholder, Rect{40, 250, 200, 300}, 0xFF909090);
  ASSERT_TRUE(stitcher.start(frameAt(placeholder, 0)));
  EXPECT_EQ(stitcher.add(frameAt(page, 111)).kind, StepKind::Moved);
  EXPECT_EQ(stitcher.stats().replacedRows, 0);
}

}  // namespace
}  // namespace dcap

namespace dcap {
namespace {

// A desktop that cannot let input through the overlay (the fake one, as
// Windows and Wayland today) refuses manual mode before the overlay shows.
TEST(ManualModeTest, UnsupportedWithoutInputThroughTheOverlay) {
  fake::FakeDesktop desktop{fake::FakeOptions()};
  CaptureOptions options;
  options.manual = true;
  ScrollCapture capture(desktop, "unused.png", options);
  capture.setImageSink([](const Image&, std::string&) { return true; });
  EXPECT_FALSE(capture.run());
  EXPECT_EQ(capture.outcome(), CaptureOutcome::Unsupported);
  EXPECT_EQ(desktop.counters().overlaysCreated, 0);
}

}  // namespace
}  // namespace dcap
