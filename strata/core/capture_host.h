// What the scrolling capture needs from the platform: one session object per
// capture. Backends: x11 (Linux), win32, and the fake desktop of the tests;
// each defines makeCaptureHost once, and the build picks the backend.
//
// Units and origin: every coordinate and size is in physical pixels of the
// virtual screen, whose origin (0, 0) is the virtual screen's own top-left
// corner, so that the overlay and the snapshot cover every monitor; x grows
// to the right and y downwards. Where the platform's screen coordinates
// start elsewhere (Windows: at the primary monitor's corner, with monitors
// left of or above it at negative coordinates), the host translates.
//
// Threads: a host is made, used and destroyed on the capture's own thread
// (one thread per capture, started for it). Only requestCancel may be called
// from any other thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../common/desktop.h"
#include "../../common/geometry.h"
#include "../../common/image.h"
#include "capture_options.h"

namespace dcap {

enum class EventType {
  Paint,           // the overlay needs repainting
  Key,             // a key press; `escape` tells whether it was Esc
  MouseMove,       // x, y: pointer position in overlay (= screen) coordinates
  LeftButtonDown,  // x, y
  LeftButtonUp,    // x, y (only from hosts whose reportsLeftButtonUp is true)
  RightButtonUp,   // x, y
  Timer,           // the armed timer fired (it stays armed, like a periodic timer)
  CancelRequest,   // requestCancel was called
  Lost,            // the platform connection broke: no further events will come
};

struct Event {
  EventType type = EventType::Paint;
  int32_t x = 0;
  int32_t y = 0;
  bool escape = false;
  bool enter = false;  // Key: Return or the keypad's Enter
};

// The overlay's 2-D surface. Coordinates are screen coordinates.
class Surface {
 public:
  virtual ~Surface() = default;
  // Draws `picture` 1:1 with its top-left corner at (0, 0).
  virtual void drawPicture(const Image& picture) = 0;
  // Fills the rectangle with a 0xAARRGGBB colour, blending by its alpha. A
  // fill in exactly the overlay's colour key makes that area transparent.
  virtual void fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb) = 0;
  // Clears the whole surface to a 0xAARRGGBB colour.
  virtual void clear(uint32_t argb) = 0;
};

class CaptureHost {
 public:
  virtual ~CaptureHost() = default;

  // Opens the platform session. False (with a reason) when no desktop can be
  // reached; nothing else is called then but the destructor.
  virtual bool connect(std::string& error) = 0;

  // After a connect or a createOverlay that failed: true when a desktop was
  // reached but offers no way to run the capture, or no overlay (the capture
  // then ends as "unsupported").
  virtual bool unsupported() const { return false; }

  virtual Size virtualScreenSize() = 0;

  // Copies the screen rectangle into `out` (an opaque picture of exactly
  // width x height; parts outside the screen are filled deterministically).
  // False when no picture could be taken.
  virtual bool grabRect(int32_t x, int32_t y, int32_t width, int32_t height, Image& out) = 0;

  // The window tree from the desktop's root window.
  virtual DesktopWindow windowTree() = 0;

  // Shows the overlay over the virtual screen from (0, 0), topmost, with the
  // given 0x00RRGGBB colour key. False if it could not be created.
  virtual bool createOverlay(Size size, uint32_t colorKeyRgb) = 0;
  virtual Surface& overlaySurface() = 0;
  virtual void destroyOverlay() = 0;

  // Keeps the pointer on the pixel (x, y) until releasePointer.
  virtual void confinePointer(int32_t x, int32_t y) = 0;
  virtual void releasePointer() = 0;

  // Asks `window` to scroll its content one step down. (x, y) is the click
  // point, inside the window.
  virtual void scrollStep(WindowHandle window, int32_t x, int32_t y) = 0;

  // What one scroll request asks of the window: one step on along the
  // capture's direction, or one step back towards its start (the top, or
  // the left edge), or all the way to the start where the method can.
  enum class ScrollMove { Forward, ToStart };
  struct ScrollRequest {
    ScrollMethod method = ScrollMethod::Wheel;  // never Auto
    ScrollDirection direction = ScrollDirection::Down;
    ScrollMove move = ScrollMove::Forward;
  };

  // The scroll methods of this platform, in the order Auto tries them.
  virtual std::vector<ScrollMethod> scrollMethods() const { return {ScrollMethod::Wheel}; }

  // Sends one scroll request to `window`; (x, y) is the click point, where
  // the pointer is held. False, with nothing sent, when the platform has no
  // such input. The default knows one: a wheel step down (scrollStep).
  virtual bool sendScroll(WindowHandle window, int32_t x, int32_t y, const ScrollRequest& request) {
    if (request.method != ScrollMethod::Wheel || request.direction != ScrollDirection::Down ||
        request.move != ScrollMove::Forward) {
      return false;
    }
    scrollStep(window, x, y);
    return true;
  }

  // Manual mode: from now until the overlay is destroyed (or, with no
  // overlay, until the host is), the user's pointer input over `area`
  // (screen pixels, the frame) reaches the window under it, and keys other
  // than Esc and Enter reach `window`; Esc and Enter still come as Key
  // events, and left presses outside `area` as LeftButtonDown. False when
  // the platform cannot let input through: the capture then ends as
  // unsupported.
  virtual bool passInputThrough(WindowHandle /*window*/, const Rect& /*area*/) { return false; }
  // Whether passInputThrough can work at all here (asked after connect,
  // before the overlay is shown).
  virtual bool canPassInputThrough() const { return false; }

  // True when a window shown through the overlay's transparent area needs
  // one tick to repaint before it can be grabbed.
  virtual bool needsRepaintBeforeFirstFrame() const = 0;

  // What waitForRepaint could tell.
  enum class RepaintWait {
    Unknown,  // the platform does not report repaints; only a grab can tell
    Settled,  // the window repainted and then stayed unchanged for a moment
    Quiet,    // no repaint within the time given
  };

  // Waits until `window` has repainted since the last scrollStep (or since
  // the last call) and has settled, for at most `maxMs` milliseconds. A
  // platform that reports repaints returns Settled or Quiet; the default
  // reports none: it waits kRepaintPollMs (at most `maxMs`) and returns
  // Unknown, and the capture compares grabs instead.
  virtual RepaintWait waitForRepaint(WindowHandle /*window*/, uint32_t maxMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(maxMs, kRepaintPollMs)));
    return RepaintWait::Unknown;
  }
  static constexpr uint32_t kRepaintPollMs = 10;

  // Milliseconds on a monotonic clock of the host (any origin), by which
  // the capture bounds its waits. The default is the system's steady clock.
  virtual uint64_t monotonicMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

  // Waits about `ms` milliseconds on the host's clock, between two grabs
  // that tell whether a window has settled. The default sleeps the thread.
  virtual void pause(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  // Timer events every `intervalMs` until disarmTimer.
  virtual void armTimer(uint32_t intervalMs) = 0;
  virtual void disarmTimer() = 0;

  // Blocks until the next event.
  virtual Event nextEvent() = 0;

  // Any thread: makes nextEvent return a CancelRequest soon. Safe to call
  // until the host is destroyed.
  virtual void requestCancel() = 0;

  // True when nextEvent reports LeftButtonUp: a press and drag on the overlay
  // then selects a rectangle, and a window is picked when the button comes
  // up. Otherwise it is picked when the button goes down.
  virtual bool reportsLeftButtonUp() const { return false; }

  // Whether a window of this class may be picked: false for the platform's
  // own surfaces (a taskbar, say). Class names are UTF-8.
  virtual bool isPickableClass(const std::string& /*className*/) const { return true; }
};

// The build's backend: a host for one capture on the named desktop (what
// desktop::defaultDesktopName returned on the main thread). Nothing touches
// the desktop before connect().
std::unique_ptr<CaptureHost> makeCaptureHost(const std::string& desktopName);

// The scroll methods of the build's backend, in the order Auto tries them
// (what its hosts' scrollMethods return). Any thread.
std::vector<ScrollMethod> platformScrollMethods();

}  // namespace dcap
