#include "platform/macos/macos_display.h"

#include <algorithm>
#include <cmath>

namespace dcap {
namespace macos {

double backingScale(const DisplayInfo& d) noexcept {
  if (d.pixelWidth <= 0 || !(d.width > 0)) return 1;
  const double s = static_cast<double>(d.pixelWidth) / d.width;
  return std::isfinite(s) && s > 0 ? s : 1;
}

PixelRect DesktopLayout::toImage(double x, double y, double w, double h) const noexcept {
  const double l = std::llround((x - originX) * scale);
  const double t = std::llround((y - originY) * scale);
  const double r = std::llround((x + w - originX) * scale);
  const double b = std::llround((y + h - originY) * scale);
  PixelRect p;
  p.left = static_cast<int64_t>(l);
  p.top = static_cast<int64_t>(t);
  p.width = static_cast<int64_t>(r - l);
  p.height = static_cast<int64_t>(b - t);
  return p;
}

void DesktopLayout::drawRect(const DisplayInfo& d, double out[4]) const noexcept {
  const PixelRect p = toImage(d.x, d.y, d.width, d.height);
  out[0] = static_cast<double>(p.left);
  out[1] = static_cast<double>(height - (p.top + p.height));
  out[2] = static_cast<double>(p.width);
  out[3] = static_cast<double>(p.height);
}

DesktopLayout composeLayout(const std::vector<DisplayInfo>& displays, int64_t maxPixels) noexcept {
  DesktopLayout layout;
  double left = 0, top = 0, right = 0, bottom = 0;
  bool any = false;
  for (const DisplayInfo& d : displays) {
    if (!(d.width > 0) || !(d.height > 0) || !std::isfinite(d.x) || !std::isfinite(d.y)) continue;
    if (!any) {
      left = d.x, top = d.y, right = d.x + d.width, bottom = d.y + d.height;
      any = true;
    } else {
      left = std::min(left, d.x), top = std::min(top, d.y);
      right = std::max(right, d.x + d.width), bottom = std::max(bottom, d.y + d.height);
    }
    layout.scale = std::max(layout.scale, backingScale(d));
  }
  if (!any) return DesktopLayout{};
  const double w = std::llround((right - left) * layout.scale);
  const double h = std::llround((bottom - top) * layout.scale);
  if (!(w > 0) || !(h > 0) || w * h > static_cast<double>(maxPixels)) return DesktopLayout{};
  layout.originX = left;
  layout.originY = top;
  layout.width = static_cast<int64_t>(w);
  layout.height = static_cast<int64_t>(h);
  try {
    for (const DisplayInfo& d : displays) {
      if (d.width > 0 && d.height > 0) layout.displays.push_back(d);
    }
  } catch (...) {  // out of memory
    return DesktopLayout{};
  }
  return layout;
}

std::vector<MonitorRecord> monitorRecords(const DesktopLayout& layout) {
  std::vector<MonitorRecord> records;
  for (const DisplayInfo& d : layout.displays) {
    MonitorRecord m;
    m.id = d.id;
    m.name = "Display " + std::to_string(d.id);
    m.bounds = layout.toImage(d.x, d.y, d.width, d.height);
    m.workArea = m.bounds;
    m.scale = backingScale(d);
    m.primary = d.main;
    m.pointsLeft = d.x;
    m.pointsTop = d.y;
    m.pointsWidth = d.width;
    m.pointsHeight = d.height;
    m.imageScale = layout.scale;
    m.imageOriginX = layout.originX;
    m.imageOriginY = layout.originY;
    records.push_back(m);
  }
  return records;
}

}  // namespace macos
}  // namespace dcap
