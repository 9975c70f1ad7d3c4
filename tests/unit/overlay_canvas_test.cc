#include "strata/core/overlay_canvas.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/fake/fake_desktop.h"
#include "tests/fake/recording_surface.h"

namespace dcap {
namespace {

using fake::RecordingSurface;
using Op = RecordingSurface::Op;

Op fill(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t argb) {
  return Op{Op::Fill, x, y, w, h, argb};
}

TEST(OverlayCanvasTest, ToArgbSwapsRedAndBlue) {
  EXPECT_EQ(toArgb(0xFF3533AE), 0xFFAE3335u);  // the hole's fill: the colour key
  EXPECT_EQ(toArgb(0xFFDA7F69), 0xFF697FDAu);  // the highlight
  EXPECT_EQ(toArgb(0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(toArgb(0x12345678), 0x12785634u);
  EXPECT_EQ(toArgb(0), 0u);
}

// The drawing calls of one shape, table-driven: bars top, right, bottom,
// left around the rectangle, then the fill.
TEST(OverlayCanvasTest, DrawFrameCalls) {
  const uint32_t blue = 0xFFDA7F69;
  const uint32_t argb = 0xFF697FDA;
  const uint32_t key = 0xFF3533AE;
  struct Case {
    const char* name;
    FrameShape shape;
    std::vector<Op> ops;
  } cases[] = {
      {"border only",
       makeFrameShape(2, blue, {10, 20, 50, 60}, 0),
       {fill(8, 18, 44, 2, argb), fill(50, 20, 2, 40, argb), fill(8, 60, 44, 2, argb),
        fill(8, 20, 2, 40, argb)}},
      {"border and fill",
       makeFrameShape(3, blue, {10, 20, 50, 60}, key),
       {fill(7, 17, 46, 3, argb), fill(50, 20, 3, 40, argb), fill(7, 60, 46, 3, argb),
        fill(7, 20, 3, 40, argb), fill(10, 20, 40, 40, 0xFFAE3335)}},
      {"thickness 0 draws the fill alone",
       makeFrameShape(0, blue, {10, 20, 50, 60}, key),
       {fill(10, 20, 40, 40, 0xFFAE3335)}},
      {"bottom == top: top and bottom bars, no fill",
       makeFrameShape(2, blue, {10, 20, 50, 20}, key),
       {fill(8, 18, 44, 2, argb), fill(8, 20, 44, 2, argb)}},
      {"right == left: nothing", makeFrameShape(2, blue, {10, 20, 10, 60}, key), {}},
      {"right < left: nothing", makeFrameShape(2, blue, {50, 20, 10, 60}, key), {}},
      {"alpha 0 border and fill: nothing",
       makeFrameShape(2, 0x00DA7F69, {10, 20, 50, 60}, 0x003533AE),
       {}},
      {"translucent colours pass through",
       makeFrameShape(1, 0x80FF0000, {0, 0, 4, 4}, 0x400000FF),
       {fill(-1, -1, 6, 1, 0x800000FF), fill(4, 0, 1, 4, 0x800000FF), fill(-1, 4, 6, 1, 0x800000FF),
        fill(-1, 0, 1, 4, 0x800000FF), fill(0, 0, 4, 4, 0x40FF0000)}},
  };
  for (const Case& c : cases) {
    RecordingSurface surface(100, 100);
    OverlayCanvas canvas(surface, 0xFFFFFFFF);
    canvas.drawFrame(c.shape);
    EXPECT_EQ(surface.ops(), c.ops) << c.name;
    EXPECT_TRUE(canvas.shapes().empty()) << c.name;
    // The pixels, from the shape alone: a ring `thickness` wide around the
    // rectangle in the border colour, the inside in the fill colour, the rest
    // untouched. Translucent colours blend, so only opaque cases are checked.
    const FrameShape& f = c.shape;
    const auto alpha = [](uint32_t abgr) { return abgr >> 24; };
    if ((alpha(f.borderColor) != 0 && alpha(f.borderColor) != 0xFF) ||
        (alpha(f.fillColor) != 0 && alpha(f.fillColor) != 0xFF)) {
      continue;
    }
    const int32_t t = f.thickness;
    for (int32_t y = 0; y < 100; ++y) {
      for (int32_t x = 0; x < 100; ++x) {
        const bool drawn = f.right > f.left;
        const bool inside = x >= f.left && x < f.right && y >= f.top && y < f.bottom;
        const bool inRing =
            !inside && x >= f.left - t && x < f.right + t && y >= f.top - t && y < f.bottom + t;
        uint32_t want = 0xFF000000u;
        if (drawn && inRing && alpha(f.borderColor) != 0) want = toArgb(f.borderColor);
        if (drawn && inside && alpha(f.fillColor) != 0) want = toArgb(f.fillColor);
        ASSERT_EQ(surface.at(x, y), want) << c.name << " at " << x << "," << y;
      }
    }
  }
}

// The highlight hoverAt asks for (the window inset by 2, thickness 2) covers
// exactly the window's outermost two pixels; the hole's fill the inside.
TEST(OverlayCanvasTest, HighlightAndHoleCoverTheWindowExactly) {
  RecordingSurface surface(40, 40);
  OverlayCanvas canvas(surface, 0xFFFFFFFF);
  const Rect window{5, 6, 25, 30};
  const Rect inner{7, 8, 23, 28};
  canvas.addFrame(makeFrameShape(2, 0xFFDA7F69, inner, 0));
  canvas.addFrame(makeFrameShape(0, 0, inner, 0xFF3533AE));
  for (int32_t y = 0; y < 40; ++y) {
    for (int32_t x = 0; x < 40; ++x) {
      const bool inWindow =
          x >= window.left && x < window.right && y >= window.top && y < window.bottom;
      const bool inInner = x >= inner.left && x < inner.right && y >= inner.top && y < inner.bottom;
      const uint32_t want = inInner ? 0xFFAE3335u : inWindow ? 0xFF697FDAu : 0xFF000000u;
      ASSERT_EQ(surface.at(x, y), want) << x << "," << y;
    }
  }
  ASSERT_EQ(canvas.shapes().size(), 2u);
  EXPECT_EQ(canvas.shapes()[0].kind, kFrameKindRect);
}

TEST(OverlayCanvasTest, BackgroundRepaintAndClear) {
  RecordingSurface surface(8, 8);
  OverlayCanvas canvas(surface, 0xFF0000FF);
  const FrameShape box = makeFrameShape(1, 0xFF00FF00, {2, 2, 4, 4}, 0);

  // No background yet: clearFrames clears to the background colour.
  canvas.addFrame(box);
  surface.clearOps();
  canvas.clearFrames();
  EXPECT_EQ(surface.ops(), (std::vector<Op>{Op{Op::Clear, 0, 0, 0, 0, 0xFFFF0000}}));
  EXPECT_TRUE(canvas.shapes().empty());

  // repaint with no shapes draws nothing.
  surface.clearOps();
  canvas.repaint();
  EXPECT_TRUE(surface.ops().empty());

  // setBackground draws the picture, then the shapes; repaint only shapes;
  // clearFrames the picture alone.
  Image picture(8, 8);
  fake::fillImage(picture, Rect{0, 0, 8, 8}, 0xFF123456);
  canvas.addFrame(box);
  surface.clearOps();
  canvas.setBackground(picture);
  ASSERT_EQ(surface.ops().size(), 5u);
  EXPECT_EQ(surface.ops()[0].kind, Op::Picture);
  surface.clearOps();
  canvas.repaint();
  EXPECT_EQ(surface.ops().size(), 4u);
  surface.clearOps();
  canvas.clearFrames();
  EXPECT_EQ(surface.ops(), (std::vector<Op>{Op{Op::Picture, 0, 0, 8, 8, 0}}));
  EXPECT_EQ(surface.at(3, 1), 0xFF123456u);  // the old border is gone

  // A background that could not be grabbed still counts: nothing is drawn.
  canvas.setBackground(Image());
  surface.clearOps();
  canvas.clearFrames();
  EXPECT_TRUE(surface.ops().empty());

  // After shutdown the canvas draws nothing.
  canvas.shutdown();
  canvas.addFrame(box);
  canvas.repaint();
  canvas.clearFrames();
  EXPECT_TRUE(surface.ops().empty());
  EXPECT_TRUE(canvas.isShutDown());
}

// Coordinates near the ends of int32_t neither overflow nor reach the
// surface unclipped.
TEST(OverlayCanvasTest, ExtremeCoordinatesStayInRange) {
  RecordingSurface surface(4, 4);
  OverlayCanvas canvas(surface, 0xFFFFFFFF);
  canvas.drawFrame(makeFrameShape(INT32_MAX, 0xFF00FF00,
                                  {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, 0xFF0000FF));
  ASSERT_FALSE(surface.ops().empty());
  for (const Op& op : surface.ops()) {
    EXPECT_GT(op.width, 0);
    EXPECT_GT(op.height, 0);
    EXPECT_LE(int64_t{op.x} + op.width, int64_t{1} << 30);
  }
  EXPECT_EQ(surface.at(0, 0), 0xFFFF0000u);
}

}  // namespace
}  // namespace dcap
