// The full-screen overlay of a scrolling capture on Windows: a borderless,
// topmost, layered popup over the virtual screen from (0, 0), made
// see-through wherever it is painted in exactly its colour key. Its window
// class is registered when the overlay is created and unregistered when it is
// destroyed, so every capture registers it anew.
//
// Everything here runs on the thread that created the overlay, which owns the
// window and receives its messages.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "common/image.h"
#include "strata/core/capture_host.h"

namespace dcap {
namespace win32 {

// The overlay's window class (its name is also how tests find the overlay).
extern const wchar_t kOverlayClassName[];

// The overlay's timer identifier.
constexpr UINT_PTR kScrollTimerId = 1;

class OverlayWindow : public Surface {
 public:
  // Registers the class under `instance`, creates the overlay of `size` at
  // (0, 0), sets its colour key (`colorKeyRgb` is 0x00RRGGBB), shows it on
  // top and gives it the keyboard. Returns nullptr with a reason when the
  // class cannot be registered or the window cannot be made; nothing is left
  // registered then. Events that the window's messages make are appended to
  // `events`, which must outlive the overlay.
  // The window covers `size` from screen point (left, top); its events carry
  // coordinates relative to that corner.
  static std::unique_ptr<OverlayWindow> create(HINSTANCE instance, int32_t left, int32_t top,
                                               Size size, uint32_t colorKeyRgb,
                                               std::deque<Event>& events, std::string& error);
  // Destroys the window and unregisters the class.
  ~OverlayWindow() override;
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  HWND window() const { return window_; }

  // Surface: straight onto the window. Pictures are drawn from a copy made
  // for the display's format once per picture (a compatible bitmap), which
  // also repaints the window when it is exposed.
  void drawPicture(const Image& picture) override;
  void fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb) override;
  void clear(uint32_t argb) override;

 private:
  OverlayWindow(HINSTANCE instance, Size size, std::deque<Event>& events);
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  void paint();
  // Makes `picture_` hold `picture` in the display's format.
  bool preparePicture(const Image& picture);
  void releasePicture();

  HINSTANCE instance_;
  Size size_;
  std::deque<Event>& events_;
  bool registered_ = false;
  HWND window_ = nullptr;
  HDC windowDc_ = nullptr;  // the window's own device context, for the overlay's life

  // The last picture drawn, in the display's format, selected into its DC.
  HDC pictureDc_ = nullptr;
  HBITMAP picture_ = nullptr;
  HGDIOBJ pictureDefault_ = nullptr;
  Image lastPicture_;  // what `picture_` holds, to recognise the same picture
  bool hasPicture_ = false;
};

}  // namespace win32
}  // namespace dcap
