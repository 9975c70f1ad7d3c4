// The Windows side of a scrolling capture: a CaptureHost over USER32 and GDI
// (makeCaptureHost in strata/core/capture_host.h returns one).
//
// The host is made, used and destroyed on the capture's own thread, which
// owns the overlay window and sleeps in GetMessageW between its messages;
// only requestCancel comes from other threads (a posted thread message wakes
// the loop). Coordinates between the host and the capture are physical
// pixels from the virtual screen's top-left corner (CaptureHost's origin);
// the host adds the virtual screen's origin (negative where a monitor lies
// left of or above the primary one) wherever it speaks to the platform,
// whose screen coordinates start at the primary monitor's corner.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "strata/core/capture_host.h"

namespace dcap {
namespace win32 {

class OverlayWindow;
class PhysicalPixels;

// How long one scroll step may keep the capture waiting for the picked
// window to handle it. A window that is hung for longer does not hold the
// overlay, with the pointer locked under it, for ever: its frame then stays
// as it was and the capture ends as at the end of the document.
constexpr unsigned kScrollStepTimeoutMs = 5000;

class Win32CaptureHost : public CaptureHost {
 public:
  Win32CaptureHost();
  ~Win32CaptureHost() override;

  bool connect(std::string& error) override;
  Size virtualScreenSize() override;
  bool grabRect(int32_t x, int32_t y, int32_t width, int32_t height, Image& out) override;
  DesktopWindow windowTree() override;
  bool createOverlay(Size size, uint32_t colorKeyRgb) override;
  Surface& overlaySurface() override;
  void destroyOverlay() override;
  void confinePointer(int32_t x, int32_t y) override;
  void releasePointer() override;
  void scrollStep(WindowHandle window, int32_t x, int32_t y) override;
  std::vector<ScrollMethod> scrollMethods() const override { return platformScrollMethods(); }
  // Message: WM_VSCROLL / WM_HSCROLL to the window (a line on, or to the
  // top / left edge). Wheel: a wheel notch (horizontal for Right) at the
  // held pointer position, as WM_MOUSEWHEEL / WM_MOUSEHWHEEL to the window
  // (SendInput would give it to the overlay). Keys: a Page Down, Right or
  // Home key press posted to the window (the keyboard focus stays with the
  // overlay, so that Esc still reaches it).
  bool sendScroll(WindowHandle window, int32_t x, int32_t y, const ScrollRequest& request) override;
  // True: the picked window shows through the hole only once the overlay's
  // new pixels have reached the screen and the window has repainted what
  // the hole uncovered, and neither happens within the click's message (a
  // grab at once shows the frozen picture under Wine; a composited desktop
  // also shows the overlay's new pixels one composition later). Frame 0 is
  // therefore taken at the first tick.
  bool needsRepaintBeforeFirstFrame() const override { return true; }
  bool reportsLeftButtonUp() const override { return true; }
  void armTimer(uint32_t intervalMs) override;
  void disarmTimer() override;
  Event nextEvent() override;
  void requestCancel() override;
  bool isPickableClass(const std::string& className) const override;

 private:
  class NullSurface : public Surface {
   public:
    void drawPicture(const Image&) override {}
    void fillRect(int32_t, int32_t, int32_t, int32_t, uint32_t) override {}
    void clear(uint32_t) override {}
  };

  // The capture thread's id once connect() has given it a message queue;
  // 0 before.
  std::atomic<unsigned long> threadId_{0};
  std::atomic<bool> cancelPending_{false};
  bool connected_ = false;
  // The virtual screen's top-left corner in the platform's screen
  // coordinates, read when the capture connects.
  int32_t originX_ = 0;
  int32_t originY_ = 0;
  bool lost_ = false;
  std::deque<Event> events_;  // made by the overlay's window procedure
  std::unique_ptr<OverlayWindow> overlay_;
  std::unique_ptr<PhysicalPixels> physical_;
  NullSurface nullSurface_;
  bool confined_ = false;
  // The thread's own timer while no overlay is shown (a capture given its
  // window from script); 0 when none.
  uintptr_t threadTimer_ = 0;
};

}  // namespace win32
}  // namespace dcap
