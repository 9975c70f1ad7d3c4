// The desktop interface (common/desktop.h) on macOS, over the window
// server's answers from the platform file (macos_bridge.h).
//
// Units and origin: a capture is the composed image of all displays
// (macos_display.h): pixels at the largest backing scale, its origin at the
// top-left corner of the displays' union. The window list is in points of
// the window server's global space (origin at the main display's top-left
// corner). One desktop: the desktop name is always empty.
//
// What the add-ons here do not ask of the window server (the window
// records of GetWindows, rectangle, window and pointer captures, the
// top-level list for filterDesktopWindows) fails with "ENOTSUP: ...".

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/desktop.h"
#include "platform/macos/macos_bridge.h"

namespace dcap {
namespace macos {

const PlatformBridge kPlatformBridge = {
    &c_captureScreen,
    &c_getDesktopWindowBounds,
    &c_desktopLayout,
    &c_hasScreenCapturePermission,
    &c_requestScreenCapturePermission,
    &c_capturePath,
};

namespace {

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

Rect rectOf(const PixelRect& r) {
  return Rect{clamp32(r.left), clamp32(r.top), clamp32(r.left + r.width),
              clamp32(r.top + r.height)};
}

bool notOnMacos(const char* what, std::string& error) {
  error = std::string("ENOTSUP: ") + what + " is not available on macOS";
  return false;
}

}  // namespace
}  // namespace macos

namespace desktop {

std::string defaultDesktopName() { return std::string(); }

bool virtualScreenSize(const std::string& /*desktopName*/, Size& out, std::string& /*error*/) {
  const macos::DesktopLayout layout = macos::kPlatformBridge.desktopLayout();
  out = layout.empty() ? Size{} : Size{macos::clamp32(layout.width), macos::clamp32(layout.height)};
  return true;
}

// No image (no grant, no display, no capture call) is an empty block, not an
// error; only running out of memory is one.
bool captureScreen(const std::string& /*desktopName*/, PixelBlock& out, std::string& error) {
  out = PixelBlock();
  uint8_t* block = nullptr;
  macos::CaptureGeometry geometry;
  const int64_t count = macos::kPlatformBridge.captureScreen(&block, &geometry);
  if (count == macos::kOutOfMemory || block == nullptr) {
    std::free(block);
    error = "out of memory while copying the desktop image";
    return false;
  }
  // A, R, G, B to R, G, B, 255, in place.
  macos::channelStep(block, static_cast<size_t>(count));
  out.data = block;
  out.length = static_cast<size_t>(count);
  out.width = macos::clamp32(geometry.width);
  out.height = macos::clamp32(geometry.height);
  return true;
}

bool listedWindows(const std::string& /*desktopName*/, std::vector<WindowBounds>& out,
                   std::string& error) {
  out.clear();
  if (!macos::kPlatformBridge.getDesktopWindowBounds(&out)) {
    error = "out of memory while listing the windows";
    return false;
  }
  return true;
}

bool monitors(const std::string& /*desktopName*/, std::vector<MonitorInfo>& out,
              std::string& /*error*/) {
  out.clear();
  const std::vector<macos::MonitorRecord> records =
      macos::monitorRecords(macos::kPlatformBridge.desktopLayout());
  for (const macos::MonitorRecord& r : records) {
    MonitorInfo m;
    m.id = r.id;
    m.name = r.name;
    m.bounds = macos::rectOf(r.bounds);
    m.workArea = macos::rectOf(r.workArea);
    m.scale = r.scale;
    m.primary = r.primary;
    out.push_back(m);
  }
  // The primary one first, then left to right and top to bottom.
  std::stable_sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.bounds.left != b.bounds.left) return a.bounds.left < b.bounds.left;
    return a.bounds.top < b.bounds.top;
  });
  if (out.empty()) out.push_back(MonitorInfo{});  // never empty: a desktop of no display
  return true;
}

bool topLevelWindows(const std::string& /*desktopName*/, std::vector<DesktopWindow>& /*windows*/,
                     Rect& /*primary*/, std::string& error) {
  return macos::notOnMacos("the top-level window list", error);
}

bool captureRect(const std::string& /*desktopName*/, const Rect& /*rect*/, PixelBlock& /*out*/,
                 std::string& error) {
  return macos::notOnMacos("a rectangle capture", error);
}

bool windows(const std::string& /*desktopName*/, std::vector<WindowInfo>& /*out*/,
             std::string& error) {
  return macos::notOnMacos("the window records", error);
}

bool windowsAndMonitors(const std::string& /*desktopName*/, std::vector<WindowInfo>& /*windows*/,
                        std::vector<MonitorInfo>& /*monitors*/, std::string& error) {
  return macos::notOnMacos("the window records", error);
}

WindowCaptureResult captureWindow(const std::string& /*desktopName*/, uint64_t /*id*/,
                                  PixelBlock& /*out*/, WindowCapture& /*info*/,
                                  std::string& error) {
  macos::notOnMacos("a window capture", error);
  return WindowCaptureResult::failed;
}

bool cursorImage(const std::string& /*desktopName*/, CursorImage& /*out*/, std::string& error) {
  return macos::notOnMacos("the pointer's picture", error);
}

}  // namespace desktop
}  // namespace dcap
