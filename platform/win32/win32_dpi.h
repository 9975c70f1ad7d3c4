// Physical pixels on Windows, whatever the host process declares about its
// DPI awareness.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

namespace dcap {
namespace win32 {

// Physical pixels, whatever the host process declares: while one lives (for
// the length of a call, or of a capture) its thread is per-monitor DPI aware
// where the system offers it (Windows 10 1703 on; elsewhere the process's own
// awareness applies), so that sizes, grabs and window rectangles are all
// device pixels of one screen space, not some of them scaled for a
// DPI-unaware host.
class PhysicalPixels {
 public:
  PhysicalPixels() {
    using SetContext = HANDLE(WINAPI*)(HANDLE);
    static const SetContext set = reinterpret_cast<SetContext>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
    set_ = set;
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    if (set_ != nullptr) previous_ = set_(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
  }
  ~PhysicalPixels() {
    if (set_ != nullptr && previous_ != nullptr) set_(previous_);
  }
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  HANDLE(WINAPI* set_)(HANDLE) = nullptr;
  HANDLE previous_ = nullptr;
};

}  // namespace win32
}  // namespace dcap
