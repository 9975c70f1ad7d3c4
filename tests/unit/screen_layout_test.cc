/*
 * Tests the screen geometry helpers on plain numbers and pixel buffers, so no real display is
 * needed. They cover validating a requested capture rectangle, blackening what no monitor shows,
 * choosing and ordering monitors, and blending the cursor into a picture. Rectangles exclude their
 * right and bottom edges and may have negative coordinates, because monitors can lie left of or
 * above the origin. A buffer's first pixel corresponds to the left and top of its area, and its
 * bytes run red, green, blue, alpha.
 */
#include "common/screen_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dcap {
namespace {

// A fraction, NaN, an infinity and an edge outside 32 bits all count as notInteger. The limit is
// in bytes at four per pixel and is inclusive.
TEST(CheckCaptureRect, SortsScriptNumbersIntoRectanglesAndTheirProblems) {
  struct Case {
    double left, top, width, height;
    RectProblem problem;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {-1280, -10, 400, 300, RectProblem::none},
      {0.5, 0, 10, 10, RectProblem::notInteger},
      {0, 0, 10, std::nan(""), RectProblem::notInteger},
      {0, -inf, 10, 10, RectProblem::notInteger},
      {2147483600, 0, 100, 10, RectProblem::notInteger},  // right edge past 32 bits
      {-2147483649.0, 0, 10, 10, RectProblem::notInteger},
      {0, 0, 0, 10, RectProblem::empty},
      {0, 0, 10, -3, RectProblem::empty},
      {0, 0, 1000, 251, RectProblem::tooLarge},  // 1 004 000 bytes > 1 000 000
      {0, 0, 1000, 250, RectProblem::none},      // exactly the limit
  };
  for (const Case& c : cases) {
    // The sevens are a sentinel: a rejected request must not touch the output rectangle, not even
    // partly.
    Rect r{7, 7, 7, 7};
    EXPECT_EQ(checkCaptureRect(c.left, c.top, c.width, c.height, 1000000, r), c.problem)
        << c.left << "," << c.top << " " << c.width << "x" << c.height;
    if (c.problem == RectProblem::none) {
      // Position and size become edges: -1280, -10, 400 x 300 gives right -880 and bottom 290.
      EXPECT_EQ(r, (Rect{static_cast<int32_t>(c.left), static_cast<int32_t>(c.top),
                         static_cast<int32_t>(c.left + c.width),
                         static_cast<int32_t>(c.top + c.height)}));
    } else {
      EXPECT_EQ(r, (Rect{7, 7, 7, 7})) << "left alone";
    }
  }
}

// A picture of `area` with every pixel white, painted black outside the
// monitors, read back as a map of 'w' and 'b'.
std::vector<std::string> paint(const Rect& area, const std::vector<Rect>& monitors) {
  const int32_t w = area.width(), h = area.height();
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, 0xFF);
  blackOutsideMonitors(pixels.data(), static_cast<size_t>(w) * 4, area, monitors);
  std::vector<std::string> rows;
  for (int32_t y = 0; y < h; ++y) {
    std::string row;
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
      // Anything neither opaque black nor white shows as '?', so a pixel blackened without its
      // alpha at 255 fails the comparison.
      row += p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255 ? 'b'
             : p[0] == 255 && p[3] == 255                       ? 'w'
                                                                : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(BlackOutsideMonitors, KeepsWhatAnyMonitorShowsAndBlackensTheRest) {
  // Two monitors left of and at the origin, the left one shorter, and a third
  // that overlaps the second (mirrored part); the area reaches past them all.
  const std::vector<Rect> monitors = {{-4, 0, 0, 2}, {0, 0, 3, 3}, {2, 1, 4, 2}};
  // Column 0 is x = -5 and row 0 is y = -1. At y = 0 the left monitor fills columns 1 to 4 and the
  // second 5 to 7. At y = 1 the third adds column 8, and its overlap at x = 2 changes nothing. At
  // y = 2 only the second monitor remains.
  EXPECT_EQ(paint({-5, -1, 5, 4}, monitors), (std::vector<std::string>{
                                                 "bbbbbbbbbb",
                                                 "bwwwwwwwbb",
                                                 "bwwwwwwwwb",
                                                 "bbbbbwwwbb",
                                                 "bbbbbbbbbb",
                                             }));
  EXPECT_EQ(paint({10, 10, 12, 11}, monitors), (std::vector<std::string>{"bb"})) << "on no monitor";
  EXPECT_EQ(paint({0, 0, 3, 1}, monitors), (std::vector<std::string>{"www"})) << "inside one";
}

MonitorInfo monitor(uint64_t id, Rect bounds, bool primary = false) {
  MonitorInfo m;
  m.id = id;
  // The work area equals the bounds, so these tests say nothing about space reserved by a taskbar.
  m.bounds = m.workArea = bounds;
  m.primary = primary;
  return m;
}

TEST(MonitorIndexOf, PicksTheMonitorHoldingMostOfTheWindow) {
  const std::vector<MonitorInfo> monitors = {monitor(1, {-1920, 0, 0, 1080}),
                                             monitor(2, {0, 0, 1920, 1080})};
  // The result is an index into the list, not an id. Of this window's 150 columns, 100 lie on the
  // left monitor and 50 on the right, so index 0 wins.
  EXPECT_EQ(monitorIndexOf({-100, 10, 50, 100}, monitors), 0);
  EXPECT_EQ(monitorIndexOf({-50, 10, 100, 100}, monitors), 1);
  EXPECT_EQ(monitorIndexOf({-50, 10, 50, 100}, monitors), 0) << "a tie goes to the first";
  // Windows parks minimised windows around -32000; such a window overlaps no monitor and gets -1.
  EXPECT_EQ(monitorIndexOf({-32000, -32000, -31840, -31972}, monitors), -1);
  EXPECT_EQ(monitorIndexOf({5, 5, 5, 500}, monitors), -1) << "no pixels";
}

TEST(OrderMonitors, ListsThePrimaryFirstThenByPosition) {
  std::vector<MonitorInfo> m = {monitor(1, {1920, 0, 3840, 1080}),
                                monitor(2, {0, 0, 1920, 1080}, true),
                                monitor(3, {-1280, 0, 0, 1024}), monitor(4, {-1280, -800, 0, 0})};
  orderMonitors(m);
  std::vector<uint64_t> ids;
  for (const auto& x : m) ids.push_back(x.id);
  // After the primary, the smaller left edge comes first and the smaller top breaks ties: 4 and 3
  // share -1280, and 4 starts higher at -800.
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 4, 3, 1}));
  std::vector<MonitorInfo> none = {monitor(5, {100, 0, 200, 100}), monitor(6, {0, 0, 100, 100})};
  orderMonitors(none);
  // Monitor 5 stays ahead although 6 lies further left, so the missing primary is chosen from the
  // incoming order, before positions count.
  EXPECT_TRUE(none[0].primary && none[0].id == 5 && !none[1].primary)
      << "the first listed becomes the primary one";
}

}  // namespace
}  // namespace dcap

namespace dcap {
namespace {

TEST(DrawCursor, BlendsThePremultipliedPictureAtItsPlaceAndClipsIt) {
  // A 3x2 white picture of `area` (0, 0)-(3, 2); a 2x2 cursor at (2, 1):
  // only its top-left pixel lands inside.
  const Rect area{0, 0, 3, 2};
  std::vector<uint8_t> pixels(3 * 2 * 4, 255);
  CursorImage cursor;
  cursor.left = 2;
  cursor.top = 1;
  cursor.width = cursor.height = 2;
  // Pixels are stored row by row as alpha, red, green, blue words. Red 0x40 is already scaled by
  // the alpha 0x80, so blending adds it as it is and scales only the background, by 127/255.
  cursor.argb = {0x80400000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};  // half-opaque dark red first
  drawCursor(pixels.data(), 3 * 4, area, cursor);
  const uint8_t* p = &pixels[(1 * 3 + 2) * 4];
  // 0x40 + 255 * 127 / 255 for red; 0 + 127 for green and blue.
  EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{0x40 + 127, 127, 127, 255}));
  for (size_t i = 0; i < pixels.size(); i += 4) {
    if (i == (1 * 3 + 2) * 4) continue;
    EXPECT_EQ(pixels[i], 255) << "pixel " << i / 4 << " untouched";
  }
  // A transparent pixel changes nothing; an opaque one replaces.
  cursor.left = cursor.top = 0;
  // Drawn onto the same buffer, now at the origin. With rows three pixels wide, the cursor's
  // second row starts at byte 12. The word FF102030 must come out as 10 20 30 FF, since the
  // picture keeps alpha last.
  cursor.argb = {0x00000000, 0xFF102030, 0xFF000000, 0x00000000};
  drawCursor(pixels.data(), 3 * 4, area, cursor);
  EXPECT_EQ(std::vector<int>(&pixels[0], &pixels[4]), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(std::vector<int>(&pixels[4], &pixels[8]), (std::vector<int>{0x10, 0x20, 0x30, 255}));
  EXPECT_EQ(std::vector<int>(&pixels[12], &pixels[16]), (std::vector<int>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace dcap
