// The geometry of a macOS desktop capture as plain code: where each display
// lies in the composed image and what GetMonitors reports. The platform file
// (macos_desktop.mm) only reads the displays from the window server.
//
// Units: display bounds are points of the global display space (origin at
// the top-left corner of the main display, y down; displays left of or above
// the main one have negative coordinates), the same space as the window
// list's bounds. The composed image covers the union of all displays at one
// scale, the largest backing scale among them (2 when any display is Retina),
// so a point (x, y) of the global space is the image pixel
//   ((x - originX) * scale, (y - originY) * scale).
// A display of a smaller scale is drawn enlarged into its part of the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dcap {
namespace macos {

// One active display as the window server describes it.
struct DisplayInfo {
  uint32_t id = 0;
  double x = 0;  // bounds, points
  double y = 0;
  double width = 0;
  double height = 0;
  int64_t pixelWidth = 0;  // of its current mode; 0 when unknown
  bool main = false;
};

// Pixels per point of a display (its backing scale): the mode's pixel width
// over its width in points, 1 when either is unknown.
double backingScale(const DisplayInfo& d) noexcept;

struct PixelRect {
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// The composed image of a set of displays.
struct DesktopLayout {
  double originX = 0;  // points: the union's top-left corner
  double originY = 0;
  double scale = 1;   // image pixels per point
  int64_t width = 0;  // pixels of the composed image
  int64_t height = 0;
  std::vector<DisplayInfo> displays;

  bool empty() const noexcept { return width <= 0 || height <= 0; }
  // A rectangle of the global space (points) in image pixels, rounded to the
  // nearest pixel edge.
  PixelRect toImage(double x, double y, double w, double h) const noexcept;
  // Where a display's picture goes in a bitmap context over the image, whose
  // origin is at the bottom left (y up): x, y, width, height in pixels.
  void drawRect(const DisplayInfo& d, double out[4]) const noexcept;
};

// The layout of the displays; empty when there are none or they have no
// area, or when the image would exceed `maxPixels` (then nothing is drawn).
DesktopLayout composeLayout(const std::vector<DisplayInfo>& displays, int64_t maxPixels) noexcept;

// One display as GetMonitors reports it: bounds and work area in pixels of
// the composed image (as the other platforms report physical pixels of
// their capture), plus the display's bounds in points, its backing scale
// and the mapping of the global space onto the image.
struct MonitorRecord {
  uint32_t id = 0;
  std::string name;
  PixelRect bounds;    // image pixels
  PixelRect workArea;  // image pixels; the same as bounds (see below)
  double scale = 1;    // the display's backing scale
  bool primary = false;
  double pointsLeft = 0, pointsTop = 0, pointsWidth = 0, pointsHeight = 0;
  double imageScale = 1;                      // of the composed image
  double imageOriginX = 0, imageOriginY = 0;  // points
};

// The records of a layout's displays, in its order. The window server tells
// no work area without AppKit, so it is the display's whole area.
std::vector<MonitorRecord> monitorRecords(const DesktopLayout& layout);

}  // namespace macos
}  // namespace dcap
