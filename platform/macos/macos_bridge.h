// The functions of the macOS platform file (macos_desktop.mm) that plain
// code calls: the window server's answers as plain records. The backend
// (macos_backend.cc) builds common/desktop.h on them; the package's internal
// "screenImage" add-on also reads the layout and the permission through
// them. No platform type appears here.
//
// Threads: every call runs on the calling thread and blocks it (a capture
// through ScreenCaptureKit waits there for the framework's completion). None
// of them throws; none writes to standard output.
#pragma once

#include <cstdint>
#include <vector>

#include "common/desktop.h"
#include "platform/macos/macos_bitmap.h"
#include "platform/macos/macos_display.h"
#include "platform/macos/macos_window_list.h"

namespace dcap {
namespace macos {

// How this system captures the screen, decided when the add-on loads.
enum class CapturePath {
  kNone,              // neither call exists: captures are empty, the window list works
  kCoreGraphics,      // CGWindowListCreateImage (macOS 10.15 to 13)
  kScreenCaptureKit,  // SCScreenshotManager (macOS 14 and later)
};

}  // namespace macos
}  // namespace dcap

// The composed image of the whole desktop in a malloc'd block (`*out`,
// always set; the caller frees it), its bytes in A, R, G, B order (the first
// byte of each pixel is not alpha but padding) with rows of 4 bytes a pixel.
// Returns the byte count: 0 when there is no image (no screen-recording
// grant, no display, no capture call, a failed capture), kOutOfMemory when
// no block could be had. `geometry` may be null.
int64_t c_captureScreen(uint8_t** out, dcap::macos::CaptureGeometry* geometry) noexcept;
// The listed on-screen windows in the window server's order, appended to
// `out`. False when memory ran out on the way (`out` then holds the windows
// listed so far).
bool c_getDesktopWindowBounds(std::vector<dcap::WindowBounds>* out) noexcept;
// The displays and the composed image's layout (empty when there is none).
dcap::macos::DesktopLayout c_desktopLayout() noexcept;
// Whether this process holds the screen-recording grant; the request shows
// the system's prompt (once per application) and returns the answer known
// now.
bool c_hasScreenCapturePermission() noexcept;
bool c_requestScreenCapturePermission() noexcept;
dcap::macos::CapturePath c_capturePath() noexcept;

namespace dcap {
namespace macos {
// Every bridge function, referenced from data so that the loader binds them
// all when the add-on loads: a platform file missing from a build fails at
// require with the symbol's name, not at the first call. The system's own
// capture calls are not among them; they are looked up at run time.
struct PlatformBridge {
  int64_t (*captureScreen)(uint8_t**, CaptureGeometry*) noexcept;
  bool (*getDesktopWindowBounds)(std::vector<WindowBounds>*) noexcept;
  DesktopLayout (*desktopLayout)() noexcept;
  bool (*hasPermission)() noexcept;
  bool (*requestPermission)() noexcept;
  CapturePath (*capturePath)() noexcept;
};
extern const PlatformBridge kPlatformBridge;
}  // namespace macos
}  // namespace dcap
