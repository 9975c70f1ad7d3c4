// The core library of the macOS desktop capture add-on: a plain interface
// between the module entry and the window server. The entry calls the
// facade NativeUtilsCore; the platform file (macos_desktop.mm) defines the
// bridge functions behind it. No platform type appears here.
//
// Threads: every call runs on the calling thread and blocks it; the facade
// has no state, so one object per add-on instance serves that instance's
// thread (the main thread or a worker's).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/macos/macos_bitmap.h"
#include "platform/macos/macos_window_list.h"

namespace dcap {
namespace macos {

class NativeUtilsCorePriv {
 public:
  int64_t captureScreen(uint8_t** out, CaptureGeometry* geometry);
};

class NativeUtilsCore {
 public:
  // The composed image of the whole desktop in a malloc'd block (`*out`,
  // always set; the caller frees it), its bytes in A, R, G, B order with the
  // bitmap's row stride. Returns the byte count: 0 when the window server
  // gave no image, kOutOfMemory when no block could be had. `geometry` may
  // be null.
  int64_t captureScreen(uint8_t** out, CaptureGeometry* geometry = nullptr);

  // The listed on-screen windows in the window server's order. False when
  // memory ran out on the way (`out` then holds the windows listed so far).
  bool getDesktopWindowBounds(std::vector<WindowBounds>& out);
};

}  // namespace macos
}  // namespace dcap

// Bridge functions into the platform file. Each writes its two diagnostic
// lines to standard output and never throws.
int64_t c_captureScreen(uint8_t** out, dcap::macos::CaptureGeometry* geometry) noexcept;
bool c_getDesktopWindowBounds(std::vector<dcap::macos::WindowBounds>* out) noexcept;
