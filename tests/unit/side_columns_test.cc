// Static side columns in the stitch: a sidebar or a gutter that stays while
// the content between scrolls is kept once and left out of the matching.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "strata/core/stitcher.h"
#include "tests/fake/fake_desktop.h"

namespace dcap {
namespace {

constexpr int32_t kW = 400;
constexpr int32_t kH = 240;
constexpr int32_t kStep = 37;

// A static column's pixel: textured down its height, never page content;
// `sparse`: items of 10 rows every 26 on a plain background, as a
// navigation list shows them.
void sidePixel(uint8_t* p, int32_t x, int32_t y, bool sparse) {
  if (sparse && (y % 26 >= 10 || x % 40 < 8)) {
    p[0] = 0xE8;
    p[1] = 0xEE;
    p[2] = 0xF4;
    p[3] = 255;
    return;
  }
  p[0] = 255;
  p[1] = static_cast<uint8_t>(5 * y + 3 * x);
  p[2] = static_cast<uint8_t>((x & 4) ? 40 : 200 + (y & 31));
  p[3] = 255;
}

// Frame of the page at `offset`: `left` and `right` static columns, the
// page's own columns between them.
Image frameAt(const Image& page, int32_t offset, int32_t left, int32_t right, bool sparse = false) {
  Image f(kW, kH);
  for (int32_t y = 0; y < kH; ++y) {
    std::memcpy(f.row(y), page.row(offset + y), f.stride());
    for (int32_t x = 0; x < kW; ++x) {
      if (x < left || x >= kW - right) sidePixel(f.row(y) + 4 * x, x, y, sparse);
    }
  }
  return f;
}

TEST(SideColumnsTest, KeptOnceAndLeftOutOfTheMatching) {
  struct Row {
    const char* what;
    int32_t left;
    int32_t right;
    bool sparse = false;
  };
  const Row rows[] = {
      {"a sidebar at the left", 90, 0},
      {"a fixed column at the right", 0, 120},
      {"both", 60, 50},
      {"a sidebar nearly as wide as the content beside it", 180, 0},
      {"a navigation list at the right, items on a plain background", 0, 130, true},
      {"none (the page's own margins are not side columns)", 0, 0},
  };
  const Image page = fake::makePage(kW, 900, 11);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Stitcher s(kW, kH, kMaxImageHeight, /*rightCrop=*/0);
    ASSERT_TRUE(s.start(frameAt(page, 0, row.left, row.right, row.sparse)));
    int32_t offset = 0;
    StepResult r;
    do {
      offset = std::min(offset + kStep, page.height - kH);
      r = s.add(frameAt(page, offset, row.left, row.right, row.sparse));
    } while (!r.finished);
    EXPECT_EQ(s.stats().sideColumnsLeft, row.left);
    EXPECT_EQ(s.stats().sideColumnsRight, row.right);
    const Image image = s.finish();
    ASSERT_EQ(image.height, page.height);
    // Frame 0 whole, then the page between the side columns, which are
    // transparent below it.
    const Image first = frameAt(page, 0, row.left, row.right, row.sparse);
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        const uint8_t* got = image.row(y) + 4 * x;
        const bool side = x < row.left || x >= kW - row.right;
        uint8_t want[4] = {0, 0, 0, 0};
        if (y < kH) {
          std::memcpy(want, first.row(y) + 4 * x, 4);
        } else if (!side) {
          std::memcpy(want, page.row(y) + 4 * x, 4);
        }
        want[3] = (y < kH || !side) ? 255 : 0;
        ASSERT_EQ(std::memcmp(got, want, 4), 0) << "pixel (" << x << ", " << y << ")";
      }
    }
  }
}

// The end of a document whose lines are short (text at the left, blank to
// the right), where the toolkit fades a shade in and out at the bottom as
// the view bounces: the text columns did not change, but they are the
// content, which stopped moving. Nothing may be appended for the shade.
TEST(SideColumnsTest, ContentThatStoppedIsNotASidebar) {
  Image page = fake::makePage(kW, 900, 5);
  for (int32_t y = 0; y < page.height; ++y) {
    for (int32_t x = 180; x < kW; ++x) std::memset(page.row(y) + 4 * x, 0xFF, 4);
  }
  auto frame = [&](int32_t offset, int32_t shade) {
    Image f = frameAt(page, offset, 0, 0);
    for (int32_t y = kH - 40; y < kH; ++y) {
      for (int32_t x = 180; x < kW; ++x) {
        uint8_t* p = f.row(y) + 4 * x;
        const int32_t v = 255 - shade * (y - (kH - 40)) / 40;
        p[0] = p[1] = p[2] = static_cast<uint8_t>(v);
      }
    }
    return f;
  };
  Stitcher s(kW, kH, kMaxImageHeight, /*rightCrop=*/0);
  ASSERT_TRUE(s.start(frame(0, 0)));
  int32_t offset = 0;
  StepResult r;
  for (int32_t i = 0; !r.finished && i < 40; ++i) {
    offset = std::min(offset + kStep, page.height - kH);
    const int32_t shade = offset == page.height - kH ? 12 + 9 * (i % 5) : 0;
    r = s.add(frame(offset, shade));
  }
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(s.stats().sideColumnsLeft, 0);
  EXPECT_EQ(s.stats().sideColumnsRight, 0);
  const Image image = s.finish();
  ASSERT_EQ(image.height, page.height);
  for (int32_t y = 0; y < page.height - 40; ++y) {
    ASSERT_EQ(std::memcmp(image.row(y), page.row(y), 4 * kW), 0) << "row " << y;
  }
}

// Manual mode: the user scrolls down past a placeholder, back up over it
// once the picture is in, and on. The rows are replaced beside the sidebar,
// which stays as the first frame showed it.
TEST(SideColumnsTest, ManualModeReplacesRowsBesideTheSidebar) {
  constexpr int32_t kLeft = 90;
  const Image page = fake::makePage(kW, 1200, 29);
  Image placeholder = page;
  fake::fillImage(placeholder, Rect{140, 300, 300, 340}, 0xFF909090);
  Stitcher s(kW, kH, kMaxImageHeight, /*rightCrop=*/0);
  s.setManual(true);
  s.setReplaceRows(true);
  ASSERT_TRUE(s.start(frameAt(placeholder, 0, kLeft, 0)));
  for (const auto& [shown, at] : std::vector<std::pair<const Image*, int32_t>>{{&placeholder, 111},
                                                                               {&placeholder, 222},
                                                                               {&placeholder, 333},
                                                                               {&page, 148},
                                                                               {&page, 407}}) {
    EXPECT_FALSE(s.add(frameAt(*shown, at, kLeft, 0)).finished);
  }
  EXPECT_EQ(s.stats().sideColumnsLeft, kLeft);
  EXPECT_GT(s.stats().replacedRows, 0);
  const Image image = s.finish();
  ASSERT_EQ(image.height, 407 + kH);
  const Image first = frameAt(page, 0, kLeft, 0);
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < kW; ++x) {
      uint8_t want[4] = {0, 0, 0, 0};
      if (y < kH) {
        std::memcpy(want, first.row(y) + 4 * x, 4);
      } else if (x >= kLeft) {
        std::memcpy(want, page.row(y) + 4 * x, 4);
      }
      ASSERT_EQ(std::memcmp(image.row(y) + 4 * x, want, 4), 0)
          << "pixel (" << x << ", " << y << ")";
    }
  }
}

}  // namespace
}  // namespace dcap
