#include "platform/win32/win32_capture_host.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/win32/win32_dpi.h"
#include "platform/win32/win32_overlay_window.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_window_classes.h"

namespace dcap {
namespace win32 {

namespace {

// The thread message that carries a cancel request to the capture's loop.
constexpr UINT kCancelMessage = WM_APP + 0x51;

// The walk gives up after this many windows: a Z order that changes while it
// is read could otherwise lead it round in circles.
constexpr size_t kMaxWindows = 100000;

HWND toHwnd(WindowHandle h) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(h)); }
WindowHandle fromHwnd(HWND w) { return static_cast<WindowHandle>(reinterpret_cast<uintptr_t>(w)); }

DesktopWindow describe(HWND w) {
  DesktopWindow node;
  node.handle = fromHwnd(w);
  node.enabled = IsWindowEnabled(w) != FALSE;
  node.visible = IsWindowVisible(w) != FALSE;
  RECT r{0, 0, 0, 0};
  if (GetWindowRect(w, &r)) node.rect = Rect{r.left, r.top, r.right, r.bottom};
  // A window destroyed meanwhile has no class name: it passes as an empty
  // one, and its empty rectangle keeps it out of the candidates anyway.
  wchar_t name[256];
  const int length = GetClassNameW(w, name, 256);
  node.className = wideToUtf8(name, length > 0 ? static_cast<size_t>(length) : 0);
  return node;
}

// Appends the chain of siblings from `first` down the Z order, each with its
// children, their rectangles moved by (dx, dy). Windows that cannot be
// picked lose their subtree in the core anyway; their children are not read.
void walk(HWND first, std::vector<DesktopWindow>& out, size_t& budget, int32_t dx, int32_t dy) {
  for (HWND w = first; w != nullptr && budget > 0; w = GetWindow(w, GW_HWNDNEXT)) {
    --budget;
    DesktopWindow node = describe(w);
    node.rect =
        Rect{node.rect.left + dx, node.rect.top + dy, node.rect.right + dx, node.rect.bottom + dy};
    if (node.enabled && node.visible && node.rect.width() > 0 && node.rect.height() > 0) {
      walk(GetWindow(w, GW_CHILD), node.children, budget, dx, dy);
    }
    out.push_back(std::move(node));
  }
}

}  // namespace

Win32CaptureHost::Win32CaptureHost() = default;

Win32CaptureHost::~Win32CaptureHost() {
  if (threadTimer_ != 0) KillTimer(nullptr, threadTimer_);
  destroyOverlay();
  releasePointer();
  physical_.reset();  // the thread's own DPI awareness again
}

bool Win32CaptureHost::connect(std::string& error) {
  // A thread gets its message queue with its first message call; the queue
  // must exist before requestCancel may post to it.
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  threadId_.store(GetCurrentThreadId());
  // Physical pixels for the whole capture, whatever the host process says.
  if (!physical_) physical_ = std::make_unique<PhysicalPixels>();
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) {
    error = "no desktop to capture (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  ReleaseDC(nullptr, screen);
  const Size s = virtualScreenSize();
  // The whole virtual screen, monitors left of or above the primary one
  // included: their windows can be picked too.
  originX_ = GetSystemMetrics(SM_XVIRTUALSCREEN);
  originY_ = GetSystemMetrics(SM_YVIRTUALSCREEN);
  if (s.width <= 0 || s.height <= 0) {
    error = "the desktop has no screen";
    return false;
  }
  connected_ = true;
  return true;
}

Size Win32CaptureHost::virtualScreenSize() {
  return Size{GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

bool Win32CaptureHost::grabRect(int32_t x, int32_t y, int32_t width, int32_t height, Image& out) {
  if (width <= 0 || height <= 0) return false;
  out = Image(width, height);
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return false;
  HDC memory = CreateCompatibleDC(screen);
  // Compatible with the screen, not with the memory DC (which would make it
  // monochrome).
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  bool ok = false;
  if (memory != nullptr && bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    ok = BitBlt(memory, 0, 0, width, height, screen, x + originX_, y + originY_, SRCCOPY) != FALSE;
    SelectObject(memory, old);
    if (ok) {
      BITMAPINFO info;
      std::memset(&info, 0, sizeof info);
      info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      info.bmiHeader.biWidth = width;
      info.bmiHeader.biHeight = -height;  // rows top down
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      info.bmiHeader.biCompression = BI_RGB;
      ok = GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), out.pixels.data(), &info,
                     DIB_RGB_COLORS) == height;
      // B G R X words into R G B 255, in place (the stride is the same).
      if (ok)
        bgrxToRgba(out.pixels.data(), out.stride(), out.pixels.data(), out.stride(), width, height);
    }
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (memory != nullptr) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!ok) std::fill(out.pixels.begin(), out.pixels.end(), uint8_t{0});
  return ok;
}

DesktopWindow Win32CaptureHost::windowTree() {
  const HWND desktop = GetDesktopWindow();
  std::vector<DesktopWindow> chain;
  size_t budget = kMaxWindows;
  walk(desktop, chain, budget, -originX_, -originY_);
  if (chain.empty()) return DesktopWindow{};
  return std::move(chain.front());
}

bool Win32CaptureHost::isPickableClass(const std::string& className) const {
  return isWindowsPickableClass(className);
}

bool Win32CaptureHost::createOverlay(Size size, uint32_t colorKeyRgb) {
  if (!connected_ || overlay_) return false;
  std::string error;
  overlay_ = OverlayWindow::create(GetModuleHandleW(nullptr), originX_, originY_, size, colorKeyRgb,
                                   events_, error);
  return overlay_ != nullptr;
}

Surface& Win32CaptureHost::overlaySurface() {
  if (overlay_) return *overlay_;
  return nullSurface_;
}

void Win32CaptureHost::destroyOverlay() {
  releasePointer();
  overlay_.reset();  // kills the timer, destroys the window, unregisters the class
  // Nothing that the window said is meant for anyone any more.
  events_.clear();
}

void Win32CaptureHost::confinePointer(int32_t x, int32_t y) {
  const RECT r{x + originX_, y + originY_, x + originX_ + 1, y + originY_ + 1};
  confined_ = ClipCursor(&r) != FALSE;
}

void Win32CaptureHost::releasePointer() {
  if (!confined_) return;
  ClipCursor(nullptr);
  confined_ = false;
}

void Win32CaptureHost::scrollStep(WindowHandle window, int32_t x, int32_t y) {
  sendScroll(window, x, y, ScrollRequest{ScrollMethod::Message});
}

bool Win32CaptureHost::sendScroll(WindowHandle window, int32_t x, int32_t y,
                                  const ScrollRequest& request) {
  const HWND target = toHwnd(window);
  const bool forward = request.move == ScrollMove::Forward;
  const bool right = request.direction == ScrollDirection::Right;
  switch (request.method) {
    case ScrollMethod::Message: {
      // One line on (or to the start) on the window's own scroll bar;
      // returns once the window has handled it (and, for a window that
      // repaints in its handler, painted the new content).
      const UINT message = right ? WM_HSCROLL : WM_VSCROLL;
      const WPARAM code =
          right ? (forward ? SB_LINERIGHT : SB_LEFT) : (forward ? SB_LINEDOWN : SB_TOP);
      DWORD_PTR result = 0;
      SendMessageTimeoutW(target, message, code, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                          kScrollStepTimeoutMs, &result);
      return true;
    }
    case ScrollMethod::Wheel: {
      // One wheel notch (horizontal for Right) at the held pointer position,
      // as the window's own wheel message. A notch through SendInput would
      // be routed by the system to the window under the pointer, which is
      // the overlay (under Wine even over its transparent hole), not to the
      // picked window. Down and right are one notch each way.
      const UINT message = right ? WM_MOUSEHWHEEL : WM_MOUSEWHEEL;
      const int notch = right == forward ? WHEEL_DELTA : -WHEEL_DELTA;
      const WPARAM wParam = MAKEWPARAM(0, static_cast<WORD>(static_cast<SHORT>(notch)));
      // The message carries screen coordinates.
      const LPARAM lParam =
          MAKELPARAM(static_cast<SHORT>(x + originX_), static_cast<SHORT>(y + originY_));
      DWORD_PTR result = 0;
      SendMessageTimeoutW(target, message, wParam, lParam, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                          kScrollStepTimeoutMs, &result);
      return true;
    }
    case ScrollMethod::Keys: {
      const UINT key = !forward ? VK_HOME : right ? VK_RIGHT : VK_NEXT;
      const UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
      // Page Down, Right and Home are extended keys on the usual keyboards.
      const LPARAM down = 1 | (static_cast<LPARAM>(scan) << 16) | (LPARAM{1} << 24);
      const LPARAM up = down | (LPARAM{1} << 30) | (LPARAM{1} << 31);
      return PostMessageW(target, WM_KEYDOWN, key, down) != FALSE &&
             PostMessageW(target, WM_KEYUP, key, up) != FALSE;
    }
    case ScrollMethod::Auto:
      break;
  }
  return false;
}

void Win32CaptureHost::armTimer(uint32_t intervalMs) {
  const UINT ms = std::max<uint32_t>(intervalMs, USER_TIMER_MINIMUM);
  if (overlay_) {
    SetTimer(overlay_->window(), kScrollTimerId, ms, nullptr);
    return;
  }
  // No window to own the timer: a thread timer, whose WM_TIMER comes with
  // no window (nextEvent turns it into the Timer event). Given its own id
  // again, SetTimer resets it.
  threadTimer_ = SetTimer(nullptr, threadTimer_, ms, nullptr);
}

void Win32CaptureHost::disarmTimer() {
  if (overlay_) KillTimer(overlay_->window(), kScrollTimerId);
  if (threadTimer_ != 0) KillTimer(nullptr, threadTimer_);
  threadTimer_ = 0;
}

Event Win32CaptureHost::nextEvent() {
  for (;;) {
    if (lost_) return Event{EventType::Lost};
    if (cancelPending_.exchange(false)) return Event{EventType::CancelRequest};
    if (!events_.empty()) {
      const Event e = events_.front();
      events_.pop_front();
      return e;
    }
    // Sleeps until a message comes: input, paint, the timer, or a cancel
    // request posted by another thread.
    MSG msg;
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      // WM_QUIT, or a broken queue: no more input will come.
      lost_ = true;
      continue;
    }
    if (msg.hwnd == nullptr && msg.message == kCancelMessage) continue;  // the flag says it
    if (msg.hwnd == nullptr && msg.message == WM_TIMER) {
      if (threadTimer_ != 0 && msg.wParam == threadTimer_) return Event{EventType::Timer};
      continue;  // a timer killed meanwhile
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void Win32CaptureHost::requestCancel() {
  cancelPending_.store(true);
  const unsigned long thread = threadId_.load();
  if (thread != 0) PostThreadMessageW(thread, kCancelMessage, 0, 0);
}

}  // namespace win32

std::unique_ptr<CaptureHost> makeCaptureHost(const std::string& /*desktopName*/) {
  return std::make_unique<win32::Win32CaptureHost>();
}

std::vector<ScrollMethod> platformScrollMethods() {
  return {ScrollMethod::Message, ScrollMethod::Wheel, ScrollMethod::Keys};
}

}  // namespace dcap
