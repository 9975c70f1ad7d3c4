// The full-screen overlay of a scrolling capture on X11: an override-redirect
// window whose background pixmap is the canvas, so that the server repaints
// exposed parts on its own. Pixels in the colour key are cut out of the
// window's bounding and input shapes: the live windows beneath show through
// and receive the pointer there.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/image.h"
#include "platform/x11/x11_display.h"
#include "strata/core/capture_host.h"

namespace dcap {
namespace x11 {

class OverlayWindow : public Surface {
 public:
  // Creates and maps the overlay over (0, 0) .. size, raised. `colorKeyRgb`
  // is 0x00RRGGBB. Returns nullptr with a reason when the display cannot
  // show it (no SHAPE extension, a visual without true colour).
  static std::unique_ptr<OverlayWindow> create(Connection& connection, Size size,
                                               uint32_t colorKeyRgb, std::string& error);
  // Frees the window, its pixmaps and its GC.
  ~OverlayWindow() override;
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  Window window() const { return window_; }
  Size size() const { return size_; }
  // Whether the pointer passes through the transparent pixels too (an input
  // shape, SHAPE 1.1), not only the eye.
  bool inputPassesHoles() const { return inputShape_; }

  // Puts the overlay back on top of its siblings.
  void raise();

  // Forgets the server resources without asking the server to free them,
  // for a connection that is gone (the server freed them with the client).
  void abandon();

  // Surface. Every operation keeps the window's shapes in step with the
  // pixels: exactly the pixels whose colour is the key are transparent.
  void drawPicture(const Image& picture) override;
  void fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb) override;
  void clear(uint32_t argb) override;

 private:
  struct PixelLayout {
    unsigned long mask[3] = {0, 0, 0};  // red, green, blue
    int shift[3] = {0, 0, 0};
    int bits[3] = {0, 0, 0};
    bool bgrx32 = false;  // 32-bit pixels 0x00RRGGBB in host byte order
    unsigned long pixel(uint8_t r, uint8_t g, uint8_t b) const;
  };

  OverlayWindow(Connection& connection, Size size, uint32_t colorKeyRgb);
  bool init(std::string& error);

  // Uploads the pixels of `src` inside `r` (window coordinates, which are
  // also `src`'s) to the same place of the pixmap `target`.
  void putImage(Drawable target, const Image& src, const Rect& r);
  // Makes the shapes agree with the key pixels of the whole shadow.
  void reshapeAll();
  // Makes the shapes agree with the key pixels of the shadow inside `r`.
  void reshapeRect(const Rect& r);
  void combine(const std::vector<XRectangle>& rects, int op);
  // Shows the canvas's pixels in `r` on the window.
  void showRect(const Rect& r);
  Rect clip(int32_t x, int32_t y, int32_t width, int32_t height) const;

  Connection& connection_;
  Display* display_;
  Size size_;
  uint32_t keyWord_;  // the key as an opaque RGBA pixel, read as a host word
  PixelLayout layout_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool inputShape_ = false;

  Window window_ = 0;
  Pixmap canvas_ = 0;   // the window's background: what the overlay shows
  Pixmap picture_ = 0;  // the last picture drawn, kept for cheap redraws
  GC gc_ = nullptr;

  Image shadow_;       // the canvas's pixels as RGBA, for blending and keying
  Image lastPicture_;  // what `picture_` holds
  bool pictureValid_ = false;
  bool attached_ = false;  // the canvas is the window's background
  bool hasHoles_ = false;  // the shapes may differ from the window's rectangle
};

}  // namespace x11
}  // namespace dcap
