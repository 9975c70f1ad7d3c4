// Platform-neutral geometry of the monitor layout: capture rectangles as
// script passes them, rectangles against monitors, and the order in which
// monitors are listed. Units: physical pixels in screen coordinates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop.h"
#include "geometry.h"

namespace dcap {

// The overlap of two rectangles; an empty rectangle (right <= left or
// bottom <= top) when they do not overlap.
Rect intersectRects(const Rect& a, const Rect& b);
int64_t rectArea(const Rect& r);  // 0 for an empty rectangle

// What is wrong with a capture rectangle given as script numbers.
enum class RectProblem {
  none,
  notInteger,  // a value that is not an integer, or outside 32-bit screen coordinates
  empty,       // width or height below 1
  tooLarge,    // 4 * width * height bytes exceed `maxBytes`
};

// Checks left, top, width, height and, when they are sound, sets `out`.
RectProblem checkCaptureRect(double left, double top, double width, double height, size_t maxBytes,
                             Rect& out);

// Paints every pixel of `pixels` (the picture of `area`, rows of `stride`
// bytes, 4 bytes a pixel) that lies outside all of `monitors` opaque black.
void blackOutsideMonitors(uint8_t* pixels, size_t stride, const Rect& area,
                          const std::vector<Rect>& monitors);

// The index of the monitor that holds the largest part of `r`, -1 when `r`
// overlaps none of them. A tie goes to the first monitor listed.
int monitorIndexOf(const Rect& r, const std::vector<MonitorInfo>& monitors);

// Draws `cursor` over `pixels` (the R G B 255 picture of `area`, rows of
// `stride` bytes), blending its premultiplied alpha; the parts outside
// `area` are left out.
void drawCursor(uint8_t* pixels, size_t stride, const Rect& area, const CursorImage& cursor);

// Orders monitors as they are listed: the primary one first, then by left
// edge and then by top edge. Exactly one is marked primary afterwards (the
// first listed, when the platform marked none).
void orderMonitors(std::vector<MonitorInfo>& monitors);

}  // namespace dcap
