// The Win32 capture host on a real desktop (Windows, or Wine on Linux): the
// overlay window as the capture shows it, its class registered per capture,
// the window tree, the messages that become capture events, the pointer clip
// and the cancel request from another thread.

#include "platform/win32/win32_capture_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32_overlay_window.h"

namespace dcap {
namespace {

using win32::kOverlayClassName;
using win32::Win32CaptureHost;

constexpr uint32_t kKeyRgb = 0xAE3335;  // red 0xAE, green 0x33, blue 0x35

HWND overlayWindow() { return FindWindowW(kOverlayClassName, nullptr); }

bool classRegistered() {
  WNDCLASSW wc;
  return GetClassInfoW(GetModuleHandleW(nullptr), kOverlayClassName, &wc) != FALSE;
}

// Handles the messages waiting for this thread's windows.
void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// A plain window of this thread, painted in one colour.
class ColourWindow {
 public:
  ColourWindow(const wchar_t* className, RECT r, COLORREF colour, HWND parent = nullptr)
      : className_(className) {
    WNDCLASSW wc;
    std::memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = CreateSolidBrush(colour);
    wc.lpszClassName = className;
    registered_ = RegisterClassW(&wc) != 0;
    const DWORD style = parent ? WS_CHILD | WS_VISIBLE : WS_POPUP | WS_VISIBLE;
    window_ = CreateWindowExW(0, className, L"", style, r.left, r.top, r.right - r.left,
                              r.bottom - r.top, parent, nullptr, wc.hInstance, nullptr);
    UpdateWindow(window_);
    pump();
  }
  ~ColourWindow() {
    if (window_) DestroyWindow(window_);
    if (registered_) UnregisterClassW(className_.c_str(), GetModuleHandleW(nullptr));
  }
  HWND hwnd() const { return window_; }

 private:
  std::wstring className_;
  bool registered_ = false;
  HWND window_ = nullptr;
};

class Win32CaptureHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.connect(error)) << error;
    screen_ = host_.virtualScreenSize();
    ASSERT_GT(screen_.width, 0);
    ASSERT_GT(screen_.height, 0);
  }
  void TearDown() override { host_.destroyOverlay(); }

  // The next event that is not a paint request, nor a move to where the
  // pointer really is (the system reports one when a window appears under
  // it).
  Event nextInput() {
    for (;;) {
      const Event e = host_.nextEvent();
      if (e.type == EventType::Paint) continue;
      POINT p;
      if (e.type == EventType::MouseMove && GetCursorPos(&p) && p.x == e.x && p.y == e.y) continue;
      return e;
    }
  }

  Win32CaptureHost host_;
  Size screen_;
};

TEST_F(Win32CaptureHostTest, OverlayCoversTheVirtualScreenTopmostLayeredWithTheColourKey) {
  EXPECT_EQ(overlayWindow(), nullptr);
  ASSERT_TRUE(host_.createOverlay(screen_, kKeyRgb));
  const HWND w = overlayWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());

  RECT r;
  ASSERT_TRUE(GetWindowRect(w, &r));
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, screen_.width);
  EXPECT_EQ(r.bottom, screen_.height);

  const LONG style = GetWindowLongW(w, GWL_STYLE);
  const LONG exStyle = GetWindowLongW(w, GWL_EXSTYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_TRUE(style & WS_VISIBLE);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME));
  EXPECT_TRUE(exStyle & WS_EX_LAYERED);
  EXPECT_TRUE(exStyle & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(exStyle & WS_EX_TOPMOST);

  COLORREF key = 0;
  BYTE alpha = 0;
  DWORD flags = 0;
  ASSERT_TRUE(GetLayeredWindowAttributes(w, &key, &alpha, &flags));
  EXPECT_EQ(key, RGB(0xAE, 0x33, 0x35));
  EXPECT_EQ(flags, static_cast<DWORD>(LWA_COLORKEY));
}

TEST_F(Win32CaptureHostTest, EveryOverlayRegistersItsClassAndTheEndUnregistersIt) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(classRegistered());
    ASSERT_TRUE(host_.createOverlay(screen_, kKeyRgb));
    EXPECT_TRUE(classRegistered());
    EXPECT_FALSE(host_.createOverlay(screen_, kKeyRgb)) << "one overlay at a time";
    host_.destroyOverlay();
    EXPECT_EQ(overlayWindow(), nullptr);
    EXPECT_FALSE(classRegistered());
  }
}

TEST_F(Win32CaptureHostTest, AClassLeftRegisteredMakesNoSecondOverlay) {
  ColourWindow squatter(kOverlayClassName, RECT{0, 0, 10, 10}, RGB(0, 0, 0));
  ASSERT_NE(squatter.hwnd(), nullptr);
  EXPECT_FALSE(host_.createOverlay(screen_, kKeyRgb));
  EXPECT_EQ(FindWindowW(kOverlayClassName, nullptr), squatter.hwnd());
}

// The overlay's messages as the capture sees them; the six of the capture
// are never passed on (Alt+F4's close included, which would destroy the
// window under the capture's feet).
TEST_F(Win32CaptureHostTest, MessagesBecomeEvents) {
  ASSERT_TRUE(host_.createOverlay(screen_, kKeyRgb));
  const HWND w = overlayWindow();
  pump();
  struct Case {
    const char* what;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    EventType type;
    int32_t x, y;
    bool escape;
  };
  const Case cases[] = {
      {"Esc", WM_KEYDOWN, VK_ESCAPE, 0, EventType::Key, 0, 0, true},
      {"another key", WM_KEYDOWN, 'A', 0, EventType::Key, 0, 0, false},
      {"a move", WM_MOUSEMOVE, 0, MAKELPARAM(300, 200), EventType::MouseMove, 300, 200, false},
      {"a move left of and above the origin", WM_MOUSEMOVE, 0,
       MAKELPARAM(static_cast<WORD>(-5), static_cast<WORD>(-7)), EventType::MouseMove, -5, -7,
       false},
      {"the left button", WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(11, 12), EventType::LeftButtonDown,
       11, 12, false},
      {"the right button's release", WM_RBUTTONUP, 0, MAKELPARAM(13, 14), EventType::RightButtonUp,
       13, 14, false},
      {"the timer", WM_TIMER, win32::kScrollTimerId, 0, EventType::Timer, 0, 0, false},
      {"close (Alt+F4)", WM_CLOSE, 0, 0, EventType::CancelRequest, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(PostMessageW(w, c.message, c.wParam, c.lParam));
    const Event e = nextInput();
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.x, c.x);
    EXPECT_EQ(e.y, c.y);
    EXPECT_EQ(e.escape, c.escape);
  }
  EXPECT_TRUE(IsWindow(w)) << "the overlay outlives a close request";
}

TEST_F(Win32CaptureHostTest, TheTimerTicksUntilDisarmed) {
  ASSERT_TRUE(host_.createOverlay(screen_, kKeyRgb));
  host_.armTimer(20);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nextInput().type, EventType::Timer);
  host_.disarmTimer();
  // Nothing but the cancel request below comes any more.
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host_.requestCancel();
  });
  EXPECT_EQ(nextInput().type, EventType::CancelRequest);
  later.join();
}

TEST_F(Win32CaptureHostTest, ACancelRequestFromAnotherThreadWakesTheLoop) {
  ASSERT_TRUE(host_.createOverlay(screen_, kKeyRgb));
  pump();
  for (int round = 0; round < 3; ++round) {
    std::thread other([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      host_.requestCancel();
    });
    EXPECT_EQ(nextInput().type, EventType::CancelRequest);
    other.join();
  }
}

TEST(Win32CaptureHostEarlyCancel, ARequestBeforeTheLoopRunsIsKept) {
  Win32CaptureHost host;
  host.requestCancel();  // before connect: no thread to post to yet
  std::string error;
  ASSERT_TRUE(host.connect(error)) << error;
  EXPECT_EQ(host.nextEvent().type, EventType::CancelRequest);
}

TEST_F(Win32CaptureHostTest, ThePointerIsHeldOnOnePixelUntilReleased) {
  ASSERT_TRUE(host_.createOverlay(screen_, kKeyRgb));
  pump();
  host_.confinePointer(123, 45);
  RECT clip;
  ASSERT_TRUE(GetClipCursor(&clip));
  EXPECT_EQ(clip.left, 123);
  EXPECT_EQ(clip.top, 45);
  EXPECT_EQ(clip.right, 124);
  EXPECT_EQ(clip.bottom, 46);
  host_.destroyOverlay();  // the end of a capture releases it in any case
  ASSERT_TRUE(GetClipCursor(&clip));
  EXPECT_LE(clip.left, 0);
  EXPECT_LE(clip.top, 0);
  EXPECT_GE(clip.right, screen_.width);
  EXPECT_GE(clip.bottom, screen_.height);
}

const DesktopWindow* findNode(const DesktopWindow& node, WindowHandle handle) {
  if (node.handle == handle) return &node;
  for (const DesktopWindow& child : node.children) {
    if (const DesktopWindow* found = findNode(child, handle)) return found;
  }
  return nullptr;
}

WindowHandle handleOf(HWND w) { return static_cast<WindowHandle>(reinterpret_cast<uintptr_t>(w)); }

TEST_F(Win32CaptureHostTest, TheWindowTreeHasClassNamesInUtf8AndChildrenInZOrder) {
  ColourWindow parent(L"StrataTre\u00e9\u2713", RECT{40, 30, 240, 180}, RGB(10, 20, 30));
  ColourWindow first(L"StrataChildA", RECT{0, 0, 50, 50}, RGB(1, 2, 3), parent.hwnd());
  ColourWindow second(L"StrataChildB", RECT{60, 0, 110, 50}, RGB(4, 5, 6), parent.hwnd());
  // Raised above its elder sibling: the walk follows the Z order, not the
  // order of creation.
  SetWindowPos(second.hwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  const DesktopWindow tree = host_.windowTree();
  EXPECT_EQ(tree.handle, handleOf(GetDesktopWindow()));
  const DesktopWindow* node = findNode(tree, handleOf(parent.hwnd()));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->className, "StrataTre\xc3\xa9\xe2\x9c\x93");
  EXPECT_EQ(node->rect, (Rect{40, 30, 240, 180}));
  EXPECT_TRUE(node->enabled);
  EXPECT_TRUE(node->visible);
  // The child created last is at the top of its siblings' Z order.
  std::vector<std::string> children;
  for (const DesktopWindow& c : node->children) children.push_back(c.className);
  EXPECT_EQ(children, (std::vector<std::string>{"StrataChildB", "StrataChildA"}));
  EXPECT_EQ(node->children[0].rect, (Rect{100, 30, 150, 80}));
}

TEST_F(Win32CaptureHostTest, ShellSurfacesAreNotPickable) {
  EXPECT_FALSE(host_.isPickableClass("Shell_TrayWnd"));
  EXPECT_FALSE(host_.isPickableClass("Shell_SecondaryTrayWnd"));
  EXPECT_FALSE(host_.isPickableClass("ApplicationFrameWindow"));
  EXPECT_TRUE(host_.isPickableClass("StrataScrollClient"));
  EXPECT_TRUE(host_.isPickableClass(""));
}

// What a grab of the screen shows with the overlay up: the picture where it
// is drawn, and the window beneath wherever the overlay is painted in
// exactly the key colour.
TEST_F(Win32CaptureHostTest, TheKeyColourIsSeeThroughAndPicturesAreDrawnOneToOne) {
  ColourWindow beneath(L"StrataBeneath", RECT{100, 100, 300, 250}, RGB(0x12, 0x9A, 0x56));
  ASSERT_TRUE(host_.createOverlay(screen_, kKeyRgb));
  pump();
  Surface& surface = host_.overlaySurface();
  Image picture(screen_.width, screen_.height);
  for (int32_t y = 0; y < picture.height; ++y) {
    for (int32_t x = 0; x < picture.width; ++x) {
      uint8_t* p = picture.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 255;
    }
  }
  surface.drawPicture(picture);
  surface.fillRect(120, 120, 100, 80, 0xFF000000u | kKeyRgb);
  surface.fillRect(10, 10, 20, 20, 0xFF697FDA);  // an opaque border colour, exactly
  // The window beneath repaints what the hole uncovers (this thread's
  // messages), and a layered window's new pixels reach the screen when its
  // surface is next flushed (Wine does that in its own time): wait for the
  // desktop to settle before looking.
  Image hole;
  for (int i = 0; i < 100; ++i) {
    pump();
    ASSERT_TRUE(host_.grabRect(120, 120, 100, 80, hole));
    if (hole.argbAt(50, 40) == 0xFF129A56u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int32_t y = 0; y < hole.height; ++y) {
    for (int32_t x = 0; x < hole.width; ++x) {
      const uint8_t* p = hole.row(y) + 4 * x;
      ASSERT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                (std::vector<int>{0x12, 0x9A, 0x56, 255}))
          << "hole pixel " << x << ", " << y;
    }
  }
  Image outside;
  ASSERT_TRUE(host_.grabRect(300, 300, 64, 64, outside));
  for (int32_t y = 0; y < outside.height; ++y) {
    for (int32_t x = 0; x < outside.width; ++x) {
      const uint8_t* got = outside.row(y) + 4 * x;
      const uint8_t* want = picture.row(300 + y) + 4 * (300 + x);
      ASSERT_EQ(0, std::memcmp(got, want, 4)) << "picture pixel " << 300 + x << ", " << 300 + y;
    }
  }
  Image border;
  ASSERT_TRUE(host_.grabRect(10, 10, 20, 20, border));
  EXPECT_EQ(border.argbAt(0, 0), 0xFF697FDAu);
  EXPECT_EQ(border.argbAt(19, 19), 0xFF697FDAu);
}

// An exposed overlay paints the picture back by itself and asks the capture
// to paint its shapes again; the update region is validated, so that the
// loop does not spin on paint messages.
TEST_F(Win32CaptureHostTest, APaintRequestRestoresThePictureOnce) {
  ASSERT_TRUE(host_.createOverlay(screen_, kKeyRgb));
  const HWND w = overlayWindow();
  pump();
  Image picture(screen_.width, screen_.height);
  for (size_t i = 0; i < picture.pixels.size(); i += 4) {
    picture.pixels[i] = 0x40;
    picture.pixels[i + 1] = 0x80;
    picture.pixels[i + 2] = static_cast<uint8_t>(i / 4096);
    picture.pixels[i + 3] = 255;
  }
  host_.overlaySurface().drawPicture(picture);
  host_.overlaySurface().fillRect(200, 200, 50, 50, 0xFF102030);
  // Whatever waited before (the first paint) goes first.
  PostMessageW(w, WM_TIMER, win32::kScrollTimerId, 0);
  while (host_.nextEvent().type != EventType::Timer) {
  }
  InvalidateRect(w, nullptr, FALSE);
  const Event paint = host_.nextEvent();
  EXPECT_EQ(paint.type, EventType::Paint);
  RECT pending;
  EXPECT_FALSE(GetUpdateRect(w, &pending, FALSE)) << "the paint validated the window";
  HDC dc = GetDC(w);
  const COLORREF shown = GetPixel(dc, 210, 210);
  ReleaseDC(w, dc);
  const uint8_t* want = picture.row(210) + 4 * 210;
  EXPECT_EQ(shown, RGB(want[0], want[1], want[2]));
}

TEST_F(Win32CaptureHostTest, GrabsHaveTheAskedSizeAlsoPastTheScreen) {
  Image out;
  ASSERT_TRUE(host_.grabRect(screen_.width - 10, screen_.height - 5, 40, 30, out));
  EXPECT_EQ(out.width, 40);
  EXPECT_EQ(out.height, 30);
  EXPECT_FALSE(host_.grabRect(0, 0, 0, 10, out));
}

}  // namespace
}  // namespace dcap
