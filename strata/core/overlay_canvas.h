// The painter of the capture overlay: a background picture (the frozen
// desktop) and, over it, a list of framed and filled rectangles.
#pragma once

#include <cstdint>
#include <vector>

#include "../../common/image.h"
#include "capture_host.h"

namespace dcap {

// Canvas colours are 0xAABBGGRR: red in the low byte, then green, blue and
// alpha in the top byte. An alpha byte of 0 means "not drawn" for borders and
// fills. toArgb turns such a colour into the surface's 0xAARRGGBB.
constexpr uint32_t toArgb(uint32_t canvasColor) {
  return (canvasColor & 0xFF00FF00u) | ((canvasColor & 0x000000FFu) << 16) |
         ((canvasColor >> 16) & 0x000000FFu);
}

constexpr uint32_t alphaOf(uint32_t color) { return color >> 24; }

// The only kind of shape: a rectangle with a border around it and a fill.
constexpr int32_t kFrameKindRect = 1;

// One rectangle of the overlay. The border is a ring `thickness` pixels wide
// drawn wholly outside [left, right) x [top, bottom); the fill covers the
// rectangle itself.
struct FrameShape {
  int32_t kind = kFrameKindRect;
  int32_t thickness = 0;
  uint32_t borderColor = 0;  // canvas colour
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  uint32_t fillColor = 0;  // canvas colour
};

// A rectangle shape: a border `thickness` wide around `rect` and its fill.
inline FrameShape makeFrameShape(int32_t thickness, uint32_t borderColor, const Rect& rect,
                                 uint32_t fillColor) {
  FrameShape s;
  s.thickness = thickness;
  s.borderColor = borderColor;
  s.left = rect.left;
  s.top = rect.top;
  s.right = rect.right;
  s.bottom = rect.bottom;
  s.fillColor = fillColor;
  return s;
}

class OverlayCanvas {
 public:
  // `surface` must stay valid until shutdown. `backgroundColor` (canvas
  // colour) clears the surface while no background picture is set.
  OverlayCanvas(Surface& surface, uint32_t backgroundColor);
  OverlayCanvas(const OverlayCanvas&) = delete;
  OverlayCanvas& operator=(const OverlayCanvas&) = delete;

  // Makes `picture` the background (the canvas keeps it) and draws it at
  // (0, 0), then the shapes. An empty picture still counts as a background:
  // it draws nothing, and clearFrames then draws nothing either.
  void setBackground(Image picture);

  // Stores a copy of `shape` (with kind kFrameKindRect) and draws it.
  void addFrame(FrameShape shape);

  // Draws one shape, storing nothing. Nothing is drawn when right <= left;
  // the fill needs bottom > top as well.
  void drawFrame(const FrameShape& shape);

  // Draws every stored shape again, in order (not the background).
  void repaint();

  // Forgets every shape and draws the background again (or clears to the
  // background colour when no background was ever set).
  void clearFrames();

  // Releases the background and the surface; afterwards every operation
  // does nothing.
  void shutdown();

  const std::vector<FrameShape>& shapes() const { return shapes_; }
  bool isShutDown() const { return surface_ == nullptr; }

 private:
  void fill(int64_t x, int64_t y, int64_t width, int64_t height, uint32_t argb);

  Surface* surface_;
  uint32_t backgroundColor_;
  bool hasBackground_ = false;
  Image background_;
  std::vector<FrameShape> shapes_;
};

}  // namespace dcap
