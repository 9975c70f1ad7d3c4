#include <cstdint>
#include <utility>

#include "desktop.h"

namespace dcap {

std::vector<WindowBounds> filterDesktopWindows(const std::vector<DesktopWindow>& windows,
                                               const Rect& primary) {
  std::vector<WindowBounds> listed;
  for (const DesktopWindow& w : windows) {
    // Tested in this order; the first that fails drops the window.
    if (!w.enabled || !w.visible) continue;
    const int64_t width = int64_t{w.rect.right} - w.rect.left;
    const int64_t height = int64_t{w.rect.bottom} - w.rect.top;
    if (width <= 0 || height <= 0) continue;
    // Overlapping the primary monitor means at least one column at x >= 0
    // left of its right edge and one row at y >= 0 above its bottom edge.
    if (w.rect.left + width <= 0 || w.rect.top + height <= 0) continue;
    if (w.rect.left >= primary.right || w.rect.top >= primary.bottom) continue;
    WindowBounds b;
    b.name = w.className;
    b.left = w.rect.left;
    b.top = w.rect.top;
    b.width = static_cast<int32_t>(width);
    b.height = static_cast<int32_t>(height);
    listed.push_back(std::move(b));
  }
  return listed;
}

}  // namespace dcap
