// The listed windows of the backends that report their top-level windows
// as they are (X11, Wayland, Windows): filterDesktopWindows over them.

#include <string>
#include <vector>

#include "desktop.h"

namespace dcap {
namespace desktop {

bool listedWindows(const std::string& desktopName, std::vector<WindowBounds>& out,
                   std::string& error) {
  std::vector<DesktopWindow> windows;
  Rect primary;
  if (!topLevelWindows(desktopName, windows, primary, error)) return false;
  out = filterDesktopWindows(windows, primary);
  return true;
}

}  // namespace desktop
}  // namespace dcap
