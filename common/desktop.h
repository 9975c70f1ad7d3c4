// The desktop as the capture add-on sees it: one interface, one backend per
// platform (selected at build time: x11, win32, macos). No platform type
// appears here.
//
// Units and origin: physical pixels of the virtual screen. Screen point
// (0, 0) is the top-left corner of the primary monitor; x grows to the right
// and y downwards, and monitors left of or above the primary one have
// negative coordinates. A capture covers the virtual screen's width and
// height from (0, 0); what lies outside every monitor reads as black.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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

// A top-level window as the platform reports it, before any filtering.
struct DesktopWindow {
  std::string className;  // UTF-8
  Rect rect;              // outer bounds, frame included, screen coordinates
  bool enabled = true;
  bool visible = true;
};

// A listed window, as script receives it.
struct WindowBounds {
  std::string name;
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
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

}  // namespace desktop

// Keeps the windows that are enabled, visible, not empty and overlap
// `primary` (whose top-left corner is the origin of the captures).
std::vector<WindowBounds> filterDesktopWindows(const std::vector<DesktopWindow>& windows,
                                               const Rect& primary);

}  // namespace dcap
