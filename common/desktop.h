// The desktop as the capture add-on sees it: one interface, one backend per
// platform (selected at build time: x11 with wayland, win32, macos). No
// platform type appears here.
//
// Units and origin: physical pixels of the virtual screen; x grows to the
// right and y downwards. On Windows screen point (0, 0) is the top-left
// corner of the primary monitor, and monitors left of or above it have
// negative coordinates; on X11 it is the root window's corner, and no
// monitor lies at negative coordinates. On macOS a capture is the composed
// image of all displays from the union's top-left corner, and the window
// list is in the window server's points (platform/macos/macos_backend.cc).
// captureScreen covers the virtual screen's width and height from (0, 0);
// captureRect takes any rectangle. What lies outside every monitor reads as
// black.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "geometry.h"

namespace dcap {

// Where the memory of pixel blocks goes back when their holder is done with
// them (a backend's pool of reusable blocks). An owner lives as long as the
// process: blocks may be released on any thread, at any time, also while
// the process exits.
class PixelBlockOwner {
 public:
  // Takes back the block at `data`, as it was handed out. Called exactly
  // once per block, on any thread.
  virtual void release(uint8_t* data) noexcept = 0;

 protected:
  ~PixelBlockOwner() = default;
};

// One capture of the virtual screen: rows top down, R G B 255. Whoever holds
// it last gives its memory back with releasePixelBlock: to `owner` when the
// backend set one, with free() otherwise (a backend that mallocs its blocks
// leaves `owner` null).
struct PixelBlock {
  uint8_t* data = nullptr;
  size_t length = 0;  // stride * height
  int32_t width = 0;
  int32_t height = 0;
  PixelBlockOwner* owner = nullptr;
};

// Gives the memory of `data`, a block's data handed out with `owner`, back.
inline void releasePixelMemory(uint8_t* data, PixelBlockOwner* owner) noexcept {
  if (data == nullptr) return;
  if (owner != nullptr) {
    owner->release(data);
  } else {
    std::free(data);
  }
}

// Releases the block's memory (nothing when it has none) and empties it.
inline void releasePixelBlock(PixelBlock& block) noexcept {
  releasePixelMemory(block.data, block.owner);
  block = PixelBlock();
}

// An opaque platform window handle (an X window id, an HWND, ...); 0 is none.
using WindowHandle = uint64_t;

// A window as the platform reports it, before any filtering: one entry of
// topLevelWindows (no children, `handle` 0 where the list does not need it)
// or one node of the scrolling capture's window tree
// (CaptureHost::windowTree), whose children are ordered from the top of
// their Z order down.
struct DesktopWindow {
  WindowHandle handle = 0;
  std::string className;  // UTF-8
  Rect rect;              // outer bounds, frame included, screen coordinates
  bool enabled = true;
  bool visible = true;
  std::vector<DesktopWindow> children;
};

// A listed window, as GetDesktopWindowBounds hands it to script: the name
// (Windows and X11: the class; macOS: the owning application) and the
// bounds. 64-bit, as the macOS window server's truncated points need;
// script receives the low 32 bits of each bound.
struct WindowBounds {
  std::string name;
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;

  WindowBounds() = default;
  WindowBounds(std::string n, int64_t l, int64_t t, int64_t w, int64_t h)
      : name(std::move(n)), left(l), top(t), width(w), height(h) {}
};

// One monitor of the virtual screen. Figures are physical pixels in screen
// coordinates (see the top of this file).
struct MonitorInfo {
  // Stable while the monitor layout stays as it is (X11: the RandR monitor's
  // name atom; Windows: the monitor handle). Below 2^53, so script's numbers
  // hold it exactly.
  uint64_t id = 0;
  std::string name;  // UTF-8 ("DP-1", "\\\\.\\DISPLAY1")
  Rect bounds;
  Rect workArea;       // bounds less the task bars and panels (bounds when unknown)
  double scale = 1.0;  // device pixels per logical pixel (96 DPI on Windows is 1)
  bool primary = false;
};

// A top-level application window, as GetWindows reports it.
struct WindowInfo {
  uint64_t id = 0;        // X11: the client window's id; Windows: the HWND. Below 2^53.
  std::string title;      // UTF-8
  std::string className;  // UTF-8 (X11: the class part of WM_CLASS)
  int64_t pid = -1;       // the owning process, -1 when the platform does not say
  Rect rect;              // outer bounds, frame included, screen coordinates
  bool minimized = false;
  bool visible = false;  // shown on the screen now (mapped, not minimised)
};

// A window's own picture, from CaptureWindow.
struct WindowCapture {
  Rect rect;  // where the window is, screen coordinates; the block is its size
  // The pixels were read from the screen (the platform kept no picture of
  // the window itself) and another window, or the screen's edge, covers part
  // of it: those pixels are not the window's.
  bool covered = false;
};

enum class WindowCaptureResult { captured, noWindow, failed };

// The pointer's picture where it is on the screen: `width` x `height`
// premultiplied ARGB pixels (0xAARRGGBB, rows top down) whose top-left
// corner lies at (left, top) in screen coordinates (the hot spot already
// taken off). Empty when the pointer is hidden.
struct CursorImage {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> argb;
};

namespace desktop {

// The desktop that the process environment names ($DISPLAY on X11; empty
// when it names none, and on platforms with one desktop). Read it on the main
// thread, which alone changes the environment, and hand it to the calls below
// when they run on other threads.
std::string defaultDesktopName();

// Each call returns false with a reason in `error` when the desktop cannot be
// reached (no display). All are safe to call from several threads at once.

// Width and height of the virtual screen, which are also every capture's size.
bool virtualScreenSize(const std::string& desktopName, Size& out, std::string& error);

// Grabs the virtual screen from screen point (0, 0).
bool captureScreen(const std::string& desktopName, PixelBlock& out, std::string& error);

// Top-level windows, top of the stacking order first, and the primary
// monitor's rectangle.
bool topLevelWindows(const std::string& desktopName, std::vector<DesktopWindow>& windows,
                     Rect& primary, std::string& error);

// The windows GetDesktopWindowBounds lists, in its order. Windows, X11 and
// Wayland: topLevelWindows through filterDesktopWindows (common/
// listed_windows.cc); macOS: the window server's on-screen list by its own
// rules (platform/macos/macos_window_list.h).
bool listedWindows(const std::string& desktopName, std::vector<WindowBounds>& out,
                   std::string& error);

// Monitors of the virtual screen, the primary one first, then left to
// right and top to bottom. Never empty when it succeeds: a desktop that
// names no monitors has one, the whole screen.
bool monitors(const std::string& desktopName, std::vector<MonitorInfo>& out, std::string& error);

// Grabs `rect` (not empty; 4 * width * height fits a size_t) of the virtual
// screen into a new block of width * height R G B 255 pixels, rows of
// 4 * width bytes, top down. Negative coordinates are allowed; pixels that
// lie outside every monitor are opaque black. Any thread.
bool captureRect(const std::string& desktopName, const Rect& rect, PixelBlock& out,
                 std::string& error);

// The top-level application windows, top of the stacking order first:
// shown ones and minimised ones, with or without a window manager.
bool windows(const std::string& desktopName, std::vector<WindowInfo>& out, std::string& error);

// `windows` and `monitors` together, in one visit of the desktop.
bool windowsAndMonitors(const std::string& desktopName, std::vector<WindowInfo>& windows,
                        std::vector<MonitorInfo>& monitors, std::string& error);

// Grabs the window `id` (as `windows` reports it) into a new block of its
// outer size, rows of 4 * width bytes: its own pixels where the platform
// keeps them, the screen's otherwise (see WindowCapture::covered). noWindow
// when there is no such window; failed, with `error`, when the desktop
// cannot be read. Any thread.
WindowCaptureResult captureWindow(const std::string& desktopName, uint64_t id, PixelBlock& out,
                                  WindowCapture& info, std::string& error);

// The pointer's picture and position now (X11: XFixes; Windows: the cursor
// icon). True with an empty image when no pointer is shown. Any thread.
bool cursorImage(const std::string& desktopName, CursorImage& out, std::string& error);

}  // namespace desktop

// Keeps the windows that are enabled, visible, not empty and overlap
// `primary` (whose top-left corner is the origin of the captures).
std::vector<WindowBounds> filterDesktopWindows(const std::vector<DesktopWindow>& windows,
                                               const Rect& primary);

}  // namespace dcap
