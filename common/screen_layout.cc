/*
 * Does integer arithmetic on screen rectangles and writes into pixel buffers that the caller owns;
 * no state is kept between calls. Right and bottom edges are exclusive throughout. The overlap and
 * area helpers carry the monitor lookup and the black fill, and cursor drawing clips with the same
 * overlap. Both painters turn a screen position into a buffer position by subtracting the left and
 * top of the area, so the buffer must cover that whole area.
 */
#include "screen_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dcap {

Rect intersectRects(const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (r.right <= r.left || r.bottom <= r.top) return Rect{r.left, r.top, r.left, r.top};
  return r;
}

int64_t rectArea(const Rect& r) {
  // Widened before subtracting, because a rectangle from INT32_MIN to INT32_MAX is wider than an
  // int32_t can hold.
  const int64_t w = int64_t{r.right} - r.left;
  const int64_t h = int64_t{r.bottom} - r.top;
  return w > 0 && h > 0 ? w * h : 0;
}

RectProblem checkCaptureRect(double left, double top, double width, double height, size_t maxBytes,
                             Rect& out) {
  const double values[] = {left, top, width, height};
  for (double v : values) {
    // Infinity equals its own truncation, so the finite test is needed as well.
    if (!std::isfinite(v) || std::trunc(v) != v) return RectProblem::notInteger;
  }
  if (width < 1 || height < 1) return RectProblem::empty;
  // Every edge must be a 32-bit screen coordinate.
  constexpr double kMin = INT32_MIN, kMax = INT32_MAX;
  // The far edges are exclusive yet must fit too: left 2147483647 with width 1 is refused.
  if (left < kMin || top < kMin || left + width > kMax || top + height > kMax) {
    return RectProblem::notInteger;
  }
  // width and height are below 2^32 here, so the product is exact in a double.
  if (width * height * 4 > static_cast<double>(maxBytes)) return RectProblem::tooLarge;
  out = Rect{static_cast<int32_t>(left), static_cast<int32_t>(top),
             static_cast<int32_t>(left + width), static_cast<int32_t>(top + height)};
  return RectProblem::none;
}

void blackOutsideMonitors(uint8_t* pixels, size_t stride, const Rect& area,
                          const std::vector<Rect>& monitors) {
  static const uint8_t kBlack[4] = {0, 0, 0, 255};
  std::vector<Rect> parts;
  for (const Rect& m : monitors) {
    const Rect part = intersectRects(m, area);
    if (rectArea(part) > 0) parts.push_back(part);
  }
  std::vector<std::pair<int32_t, int32_t>> spans;  // covered columns of one row
  for (int32_t y = area.top; y < area.bottom; ++y) {
    spans.clear();
    for (const Rect& p : parts) {
      if (y >= p.top && y < p.bottom) spans.emplace_back(p.left, p.right);
    }
    // Sorting by left edge lets one sweep find the gaps even where monitors overlap. For columns 0
    // to 300 with spans 0-100 and 50-200, x moves to 100, then 200, and the last fill blackens 200
    // to 299.
    std::sort(spans.begin(), spans.end());
    uint8_t* row = pixels + static_cast<size_t>(y - area.top) * stride;
    int32_t x = area.left;  // first column not yet known to be covered
    auto fill = [&](int32_t to) {
      for (; x < to; ++x) std::memcpy(row + static_cast<size_t>(x - area.left) * 4, kBlack, 4);
    };
    for (const auto& [from, to] : spans) {
      if (from > x) fill(from);
      // A span nested in an earlier one ends before x; max keeps x from moving back and blackening
      // covered pixels.
      x = std::max(x, to);
    }
    fill(area.right);
  }
}

int monitorIndexOf(const Rect& r, const std::vector<MonitorInfo>& monitors) {
  int best = -1;
  int64_t bestArea = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const int64_t a = rectArea(intersectRects(r, monitors[i].bounds));
    if (a > bestArea) {
      bestArea = a;
      best = static_cast<int>(i);
    }
  }
  return best;
}

void drawCursor(uint8_t* pixels, size_t stride, const Rect& area, const CursorImage& cursor) {
  if (cursor.width <= 0 || cursor.height <= 0 ||
      cursor.argb.size() < static_cast<size_t>(cursor.width) * cursor.height) {
    return;
  }
  const Rect box{cursor.left, cursor.top, cursor.left + cursor.width, cursor.top + cursor.height};
  const Rect part = intersectRects(box, area);
  for (int32_t y = part.top; y < part.bottom; ++y) {
    const uint32_t* src = &cursor.argb[static_cast<size_t>(y - cursor.top) * cursor.width];
    uint8_t* row = pixels + static_cast<size_t>(y - area.top) * stride;
    for (int32_t x = part.left; x < part.right; ++x) {
      const uint32_t c = src[x - cursor.left];
      const uint32_t a = c >> 24;
      // Only an all-zero pixel is skipped. One with zero alpha but some colour is added to the
      // picture at full background strength.
      if (a == 0 && (c & 0xFFFFFF) == 0) continue;
      uint8_t* p = row + static_cast<size_t>(x - area.left) * 4;
      const uint32_t keep = 255 - a;
      const uint32_t rgb[3] = {(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF};
      for (int k = 0; k < 3; ++k) {
        // The colour is already multiplied by alpha, so only the background is scaled, with 127
        // added to round. Colour 64 at alpha 128 over 200 gives 64 + (200 * 127 + 127) / 255 =
        // 164. The clamp below catches colours larger than their alpha.
        const uint32_t v = rgb[k] + (p[k] * keep + 127) / 255;
        p[k] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
      p[3] = 255;
    }
  }
}

void orderMonitors(std::vector<MonitorInfo>& monitors) {
  if (monitors.empty()) return;
  auto primary = std::find_if(monitors.begin(), monitors.end(),
                              [](const MonitorInfo& m) { return m.primary; });
  if (primary == monitors.end()) primary = monitors.begin();
  // Rewrites every flag before the sort, since the sort compares them and moving elements would
  // change what the iterator points to.
  for (auto it = monitors.begin(); it != monitors.end(); ++it) it->primary = it == primary;
  std::stable_sort(monitors.begin(), monitors.end(),
                   [](const MonitorInfo& a, const MonitorInfo& b) {
                     if (a.primary != b.primary) return a.primary;
                     if (a.bounds.left != b.bounds.left) return a.bounds.left < b.bounds.left;
                     return a.bounds.top < b.bounds.top;
                   });
}

}  // namespace dcap
