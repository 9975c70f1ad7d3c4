/*
 * Paints rectangles onto a surface in layers: the background first, then the stored shapes in the
 * order they were added. Each shape goes through drawFrame, which splits it into four border bars
 * and a fill, and each part is clamped before it reaches the surface. The surface pointer doubles
 * as the shutdown flag: once it is null, drawing and storing return at once.
 */
#include "overlay_canvas.h"

#include <algorithm>
#include <utility>

namespace dcap {

namespace {

// Coordinates handed to the surface stay within +-(2^30 - 1): a width fits
// in int32_t, and the surface can add it to an x without overflowing. The
// surface clips to its own size.
constexpr int64_t kCoordLimit = (int64_t{1} << 30) - 1;

int64_t clampCoord(int64_t v) { return std::clamp(v, -kCoordLimit, kCoordLimit); }

}  // namespace

OverlayCanvas::OverlayCanvas(Surface& surface, uint32_t backgroundColor)
    : surface_(&surface), backgroundColor_(backgroundColor) {}

void OverlayCanvas::fill(int64_t x, int64_t y, int64_t width, int64_t height, uint32_t argb) {
  if (surface_ == nullptr || width <= 0 || height <= 0) return;
  // The edges are clamped rather than the width, so the near edge survives: x = -2^31 with width
  // 2^31 + 10 gives x0 = -(2^30 - 1) and x1 = 10. A rectangle wholly beyond the limit collapses to
  // x1 == x0 and is dropped.
  const int64_t x0 = clampCoord(x);
  const int64_t y0 = clampCoord(y);
  const int64_t x1 = clampCoord(x + width);
  const int64_t y1 = clampCoord(y + height);
  if (x1 <= x0 || y1 <= y0) return;
  surface_->fillRect(static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                     static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0), argb);
}

void OverlayCanvas::drawFrame(const FrameShape& shape) {
  if (surface_ == nullptr) return;
  const int64_t t = shape.thickness;
  const int64_t left = shape.left;
  const int64_t top = shape.top;
  const int64_t right = shape.right;
  const int64_t bottom = shape.bottom;
  const int64_t w = right - left;
  const int64_t h = bottom - top;
  if (w <= 0) return;
  if (alphaOf(shape.borderColor) != 0) {
    const uint32_t argb = toArgb(shape.borderColor);
    // With t = 2 around [10, 20) x [10, 20), the top bar covers x 8..21 and y 8..9, the right bar
    // x 20..21 and y 10..19, so no pixel is painted twice. A thickness of 0 makes all four bars
    // empty.
    fill(left - t, top - t, w + 2 * t, t, argb);  // top, over both corners
    fill(right, top, t, h, argb);                 // right
    fill(left - t, bottom, w + 2 * t, t, argb);   // bottom, over both corners
    fill(left - t, top, t, h, argb);              // left
  }
  if (h > 0 && alphaOf(shape.fillColor) != 0) {
    fill(left, top, w, h, toArgb(shape.fillColor));
  }
}

void OverlayCanvas::addFrame(FrameShape shape) {
  if (surface_ == nullptr) return;
  shape.kind = kFrameKindRect;
  shapes_.push_back(shape);
  drawFrame(shape);
}

void OverlayCanvas::repaint() {
  if (surface_ == nullptr) return;
  for (const FrameShape& shape : shapes_) {
    if (shape.kind == kFrameKindRect) drawFrame(shape);
  }
}

void OverlayCanvas::setBackground(Image picture) {
  if (surface_ == nullptr) return;
  background_ = std::move(picture);
  hasBackground_ = true;
  if (!background_.empty()) surface_->drawPicture(background_);
  // The picture has just covered the shapes, so they must be drawn again after it.
  repaint();
}

void OverlayCanvas::clearFrames() {
  if (surface_ == nullptr) return;
  shapes_.clear();
  if (hasBackground_) {
    if (!background_.empty()) surface_->drawPicture(background_);
  } else {
    surface_->clear(toArgb(backgroundColor_));
  }
}

void OverlayCanvas::shutdown() {
  // shapes_ is left alone, so shapes() still returns the old list after shutdown.
  background_ = Image();
  hasBackground_ = false;
  surface_ = nullptr;
}

}  // namespace dcap
