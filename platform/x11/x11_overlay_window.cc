/*
 * Keeps an override-redirect window on screen whose pixels are drawn by the caller and which has
 * holes wherever a pixel equals the colour key. Drawing goes to two copies that must stay in step:
 * shadow_ in client memory, which blending and the key search read, and canvas_, a server pixmap
 * that becomes the window's background. Each drawing call updates both, then adjusts the window's
 * shape from the result, and ends in showRect to repaint. create hands out a window only after
 * init has succeeded, so the drawing calls can rely on its server resources.
 */
#include "platform/x11/x11_overlay_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace dcap {
namespace x11 {

namespace {

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// An RGBA pixel as the 32-bit word that its four bytes form in memory.
uint32_t rgbaWord(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  const uint8_t bytes[4] = {r, g, b, a};
  return load32(bytes);
}

bool hostIsLittleEndian() {
  const uint16_t probe = 1;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// For the 5-6-5 red mask 0xF800 this gives 11. A zero mask gives 0 instead of looping forever.
int lowestBit(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

int bitCount(unsigned long mask) {
  int n = 0;
  for (; mask != 0; mask >>= 1) n += static_cast<int>(mask & 1u);
  return n;
}

// The pixels of `image` inside `r` whose word equals `keyWord`, as row runs;
// a run that continues one of the same columns in the row above extends that
// rectangle instead, so that filled areas become one rectangle each.
std::vector<XRectangle> keyRuns(const Image& image, const Rect& r, uint32_t keyWord) {
  std::vector<XRectangle> out;
  std::vector<size_t> above;  // indices into `out` of the previous row's runs
  std::vector<size_t> current;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const uint8_t* row = image.row(y);
    current.clear();
    // Runs in both rows are ordered by x, so the search through the row above only moves forward
    // and each row costs a single pass.
    size_t scan = 0;
    int32_t x = r.left;
    while (x < r.right) {
      if (load32(row + 4 * static_cast<size_t>(x)) != keyWord) {
        ++x;
        continue;
      }
      const int32_t start = x;
      while (x < r.right && load32(row + 4 * static_cast<size_t>(x)) == keyWord) ++x;
      while (scan < above.size() && out[above[scan]].x < start) ++scan;
      // Only a run with the same start and the same width may extend the rectangle. Key pixels in
      // columns 2 to 4 of rows 0 and 1 give {2, 0, 3, 1} first, then height 2; a wider run in row
      // 2 starts a new rectangle.
      if (scan < above.size() && out[above[scan]].x == start &&
          out[above[scan]].width == x - start &&
          out[above[scan]].y + out[above[scan]].height == y) {
        ++out[above[scan]].height;
        current.push_back(above[scan]);
      } else {
        out.push_back({static_cast<short>(start), static_cast<short>(y),
                       static_cast<unsigned short>(x - start), 1});
        current.push_back(out.size() - 1);
      }
    }
    above.swap(current);
  }
  return out;
}

XRectangle toXRect(const Rect& r) {
  return {static_cast<short>(r.left), static_cast<short>(r.top),
          static_cast<unsigned short>(r.width()), static_cast<unsigned short>(r.height())};
}

}  // namespace

// Scales each 8-bit channel to the width of its mask with rounding, then moves it into place. With
// 5 bits, 255 becomes 31 and 128 becomes (128 * 31 + 127) / 255 = 16.
unsigned long OverlayWindow::PixelLayout::pixel(uint8_t r, uint8_t g, uint8_t b) const {
  const uint8_t channel[3] = {r, g, b};
  unsigned long out = 0;
  for (int i = 0; i < 3; ++i) {
    const unsigned long top = (1ul << bits[i]) - 1;
    const unsigned long value = (static_cast<unsigned long>(channel[i]) * top + 127) / 255;
    out |= (value << shift[i]) & mask[i];
  }
  return out;
}

// The key is taken as 0xRRGGBB and its top byte is ignored. Its alpha is set to 0xFF because
// shadow_ holds only opaque pixels, so whole words can be compared.
OverlayWindow::OverlayWindow(Connection& connection, Size size, uint32_t colorKeyRgb)
    : connection_(connection),
      display_(connection.display()),
      size_(size),
      keyWord_(rgbaWord(static_cast<uint8_t>(colorKeyRgb >> 16),
                        static_cast<uint8_t>(colorKeyRgb >> 8), static_cast<uint8_t>(colorKeyRgb),
                        0xFF)) {}

std::unique_ptr<OverlayWindow> OverlayWindow::create(Connection& connection, Size size,
                                                     uint32_t colorKeyRgb, std::string& error) {
  // XRectangle has signed 16-bit positions, so a larger size would not survive the casts to short
  // in keyRuns and toXRect.
  if (size.width <= 0 || size.height <= 0 || size.width > 32767 || size.height > 32767) {
    error = "the screen size is out of range for an X window";
    return nullptr;
  }
  std::unique_ptr<OverlayWindow> overlay(new OverlayWindow(connection, size, colorKeyRgb));
  // On failure the unique_ptr runs the destructor, which frees whatever init had already made.
  if (!overlay->init(error)) return nullptr;
  return overlay;
}

bool OverlayWindow::init(std::string& error) {
  Display* d = display_;
  int eventBase = 0;
  int errorBase = 0;
  if (!XShapeQueryExtension(d, &eventBase, &errorBase)) {
    error = "the X server has no SHAPE extension";
    return false;
  }
  int major = 0;
  int minor = 0;
  // Input shapes came with SHAPE 1.1. With an older version only the bounding shape is cut.
  if (XShapeQueryVersion(d, &major, &minor)) inputShape_ = major > 1 || (major == 1 && minor >= 1);

  const int screen = connection_.screen();
  visual_ = DefaultVisual(d, screen);
  depth_ = DefaultDepth(d, screen);
  if (visual_->c_class != TrueColor && visual_->c_class != DirectColor) {
    error = "the default visual has no true colour";
    return false;
  }
  layout_.mask[0] = visual_->red_mask;
  layout_.mask[1] = visual_->green_mask;
  layout_.mask[2] = visual_->blue_mask;
  for (int i = 0; i < 3; ++i) {
    layout_.shift[i] = lowestBit(layout_.mask[i]);
    layout_.bits[i] = std::min(bitCount(layout_.mask[i]), 16);
  }
  int formats = 0;
  int bitsPerPixel = 0;
  // The depth does not tell how wide a pixel is in memory: depth 24 may use 24 or 32 bits. Without
  // a matching format bitsPerPixel stays 0, which selects the slower XPutPixel path.
  if (XPixmapFormatValues* list = XListPixmapFormats(d, &formats)) {
    for (int i = 0; i < formats; ++i) {
      if (list[i].depth == depth_) bitsPerPixel = list[i].bits_per_pixel;
    }
    XFree(list);
  }
  // True when a pixel 0xRRGGBB lies in memory as the bytes B, G, R, X on both sides, so that
  // putImage can write bytes directly.
  layout_.bgrx32 = bitsPerPixel == 32 && hostIsLittleEndian() && ImageByteOrder(d) == LSBFirst &&
                   layout_.mask[0] == 0xFF0000 && layout_.mask[1] == 0xFF00 &&
                   layout_.mask[2] == 0xFF;

  const Window root = connection_.root();
  XSetWindowAttributes attributes{};
  // Keeps the window manager from placing, decorating or resizing the window.
  attributes.override_redirect = True;
  attributes.background_pixmap = None;  // until the first drawing: no flash
  attributes.border_pixel = 0;
  attributes.event_mask =
      ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  // A screen too large for the server's memory fails here, asynchronously.
  ErrorTrap trap(connection_);
  const Cursor arrow = XCreateFontCursor(d, XC_left_ptr);
  attributes.cursor = arrow;
  window_ = XCreateWindow(
      d, root, 0, 0, static_cast<unsigned>(size_.width), static_cast<unsigned>(size_.height), 0,
      depth_, InputOutput, visual_,
      CWOverrideRedirect | CWBackPixmap | CWBorderPixel | CWEventMask | CWCursor, &attributes);
  XFreeCursor(d, arrow);  // the window keeps its own reference
  if (window_ == 0) {
    error = "the overlay window could not be created";
    return false;
  }
  XStoreName(d, window_, "strata overlay");
  XClassHint hint;
  char resName[] = "strata";
  char resClass[] = "StrataOverlay";
  hint.res_name = resName;
  hint.res_class = resClass;
  XSetClassHint(d, window_, &hint);

  canvas_ = XCreatePixmap(d, window_, static_cast<unsigned>(size_.width),
                          static_cast<unsigned>(size_.height), static_cast<unsigned>(depth_));
  picture_ = XCreatePixmap(d, window_, static_cast<unsigned>(size_.width),
                           static_cast<unsigned>(size_.height), static_cast<unsigned>(depth_));
  XGCValues values{};
  values.graphics_exposures = False;  // copies between pixmaps: no NoExpose events
  gc_ = XCreateGC(d, canvas_, GCGraphicsExposures, &values);

  // Starts out as the same opaque black that canvas_ is filled with below, so the two copies agree
  // before the first drawing.
  shadow_ = Image(size_.width, size_.height);
  const uint32_t black = rgbaWord(0, 0, 0, 0xFF);
  for (size_t i = 0; i < shadow_.pixels.size(); i += 4) store32(shadow_.pixels.data() + i, black);
  XSetForeground(d, gc_, layout_.pixel(0, 0, 0));
  XFillRectangle(d, canvas_, gc_, 0, 0, static_cast<unsigned>(size_.width),
                 static_cast<unsigned>(size_.height));

  // The create calls return ids before the server has acted on them, so this is where a refusal
  // shows. It comes before the mapping, so a window that failed half way never appears.
  if (trap.errorCode() != 0) {  // syncs
    error = "the X server could not make the overlay";
    return false;
  }
  XMapRaised(d, window_);
  XSync(d, False);
  return true;
}

OverlayWindow::~OverlayWindow() {
  // Clears the ids first, so that none of the calls below sends a request on a dead connection.
  if (connection_.broken()) abandon();
  // After a failed init some of these were never made.
  ErrorTrap trap(connection_);
  if (window_ != 0) XDestroyWindow(display_, window_);
  if (canvas_ != 0) XFreePixmap(display_, canvas_);
  if (picture_ != 0) XFreePixmap(display_, picture_);
  if (gc_ != nullptr) XFreeGC(display_, gc_);
  if (!connection_.broken()) XSync(display_, False);
}

void OverlayWindow::raise() { XRaiseWindow(display_, window_); }

// Forgets the server resources without sending requests for them, since the server frees them
// itself when the connection ends. Nothing may be drawn afterwards.
void OverlayWindow::abandon() {
  window_ = 0;
  canvas_ = 0;
  picture_ = 0;
  // The GC has a client-side record as well; Xlib only queues the request
  // (a dead connection never sends it).
  if (gc_ != nullptr) XFreeGC(display_, gc_);
  gc_ = nullptr;
}

// Cuts a rectangle to the overlay: x = -10 with width 30 becomes columns 0 to 20, right edge
// excluded. A negative size counts as 0, and callers recognise an empty result by its width.
Rect OverlayWindow::clip(int32_t x, int32_t y, int32_t width, int32_t height) const {
  Rect r;
  // 64-bit sums: x + width may not fit the caller's type.
  const int64_t right = static_cast<int64_t>(x) + std::max(width, 0);
  const int64_t bottom = static_cast<int64_t>(y) + std::max(height, 0);
  r.left = std::max(x, 0);
  r.top = std::max(y, 0);
  r.right = static_cast<int32_t>(std::min<int64_t>(right, size_.width));
  r.bottom = static_cast<int32_t>(std::min<int64_t>(bottom, size_.height));
  if (r.right <= r.left || r.bottom <= r.top) return Rect{};
  return r;
}

// Uploads the part `r` of `src` to the same position in `target`. `r` must lie inside both, since
// rows and columns are read without further checks.
void OverlayWindow::putImage(Drawable target, const Image& src, const Rect& r) {
  if (r.width() <= 0 || r.height() <= 0) return;
  XImage* image =
      XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0, nullptr,
                   static_cast<unsigned>(r.width()), static_cast<unsigned>(r.height()), 32, 0);
  if (image == nullptr) return;
  // Must come from malloc, because XDestroyImage releases it with free. The size uses
  // bytes_per_line, which includes the padding of each row to 32 bits.
  image->data = static_cast<char*>(
      std::malloc(static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(r.height())));
  if (image->data == nullptr) {
    XDestroyImage(image);
    return;
  }
  for (int32_t y = 0; y < r.height(); ++y) {
    const uint8_t* s = src.row(r.top + y) + 4 * static_cast<size_t>(r.left);
    if (layout_.bgrx32) {
      auto* d = reinterpret_cast<uint8_t*>(image->data) +
                static_cast<size_t>(y) * static_cast<size_t>(image->bytes_per_line);
      for (int32_t x = 0; x < r.width(); ++x, s += 4, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 0;
      }
    } else {
      for (int32_t x = 0; x < r.width(); ++x, s += 4) {
        // XPutPixel takes care of the image's byte order and pixel width, so this path works for
        // the layouts that the byte copy above cannot serve.
        XPutPixel(image, x, y, layout_.pixel(s[0], s[1], s[2]));
      }
    }
  }
  XPutImage(display_, target, gc_, image, 0, 0, r.left, r.top, static_cast<unsigned>(r.width()),
            static_cast<unsigned>(r.height()));
  XDestroyImage(image);  // frees `data` too
}

// Applies one operation to the bounding shape, which decides what is visible, and to the input
// shape, so that clicks in a hole reach the window beneath it.
void OverlayWindow::combine(const std::vector<XRectangle>& rects, int op) {
  if (rects.empty()) return;
  auto* list = const_cast<XRectangle*>(rects.data());
  const int n = static_cast<int>(rects.size());
  XShapeCombineRectangles(display_, window_, ShapeBounding, 0, 0, list, n, op, Unsorted);
  if (inputShape_) {
    XShapeCombineRectangles(display_, window_, ShapeInput, 0, 0, list, n, op, Unsorted);
  }
}

// Rebuilds the shape from the whole of shadow_. Only this method can set hasHoles_ back to false,
// because only it looks at every pixel.
void OverlayWindow::reshapeAll() {
  const std::vector<XRectangle> holes =
      keyRuns(shadow_, Rect{0, 0, size_.width, size_.height}, keyWord_);
  // Setting the mask to None makes the window a full rectangle again, so that old holes are closed
  // before the new ones are subtracted. Without holes there is nothing to undo.
  if (hasHoles_) {
    XShapeCombineMask(display_, window_, ShapeBounding, 0, 0, None, ShapeSet);
    if (inputShape_) XShapeCombineMask(display_, window_, ShapeInput, 0, 0, None, ShapeSet);
  }
  combine(holes, ShapeSubtract);
  hasHoles_ = !holes.empty();
}

// Refreshes the shape inside `r` only: fills the area, then cuts the holes found there. hasHoles_
// stays true once set, since holes may remain outside `r`.
void OverlayWindow::reshapeRect(const Rect& r) {
  const std::vector<XRectangle> holes = keyRuns(shadow_, r, keyWord_);
  if (hasHoles_) combine({toXRect(r)}, ShapeUnion);
  combine(holes, ShapeSubtract);
  hasHoles_ = hasHoles_ || !holes.empty();
}

// Makes the server repaint `r` from canvas_. `r` must not be empty: XClearArea takes a width or
// height of 0 as reaching to the window's edge.
void OverlayWindow::showRect(const Rect& r) {
  // The window was mapped without a background, so the first drawing has to paint all of it, not
  // just `r`.
  if (!attached_) {
    XSetWindowBackgroundPixmap(display_, window_, canvas_);
    attached_ = true;
    XClearWindow(display_, window_);
  } else {
    XClearArea(display_, window_, r.left, r.top, static_cast<unsigned>(r.width()),
               static_cast<unsigned>(r.height()), False);
  }
  // Nothing here waits for a reply, so without the flush the drawing could sit in Xlib's output
  // buffer.
  XFlush(display_);
}

// Draws the picture at the top left corner, cut to the overlay; what lies beyond it keeps its
// earlier content.
void OverlayWindow::drawPicture(const Image& picture) {
  const Rect r = clip(0, 0, picture.width, picture.height);
  if (r.width() <= 0 || picture.pixels.size() < picture.stride() * picture.height) return;
  // The capture draws its frozen desktop again for every change of the
  // highlight: upload it once and copy it inside the server after that.
  const bool same =
      pictureValid_ && lastPicture_.width == picture.width &&
      lastPicture_.height == picture.height &&
      std::memcmp(lastPicture_.pixels.data(), picture.pixels.data(), picture.pixels.size()) == 0;
  if (!same) {
    lastPicture_ = picture;
    putImage(picture_, picture, r);
    pictureValid_ = true;
  }
  XCopyArea(display_, picture_, canvas_, gc_, r.left, r.top, static_cast<unsigned>(r.width()),
            static_cast<unsigned>(r.height()), r.left, r.top);
  // Brings shadow_ up to date even when the upload was skipped, because fills since the last call
  // may have changed it.
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const uint8_t* s = picture.row(y) + 4 * static_cast<size_t>(r.left);
    uint8_t* d = shadow_.row(y) + 4 * static_cast<size_t>(r.left);
    for (int32_t x = r.left; x < r.right; ++x, s += 4, d += 4) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 0xFF;  // the overlay is opaque: a picture is drawn as it looks
    }
  }
  reshapeAll();
  showRect(r);
}

// Takes 0xAARRGGBB. Opaque fills are drawn by the server; translucent ones are blended in shadow_
// and uploaded, which spares reading pixels back.
void OverlayWindow::fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb) {
  const uint32_t alpha = argb >> 24;
  if (alpha == 0) return;
  const Rect r = clip(x, y, width, height);
  if (r.width() <= 0) return;
  const uint8_t red = static_cast<uint8_t>(argb >> 16);
  const uint8_t green = static_cast<uint8_t>(argb >> 8);
  const uint8_t blue = static_cast<uint8_t>(argb);
  if (alpha == 0xFF) {
    const uint32_t word = rgbaWord(red, green, blue, 0xFF);
    for (int32_t row = r.top; row < r.bottom; ++row) {
      uint8_t* d = shadow_.row(row) + 4 * static_cast<size_t>(r.left);
      for (int32_t col = r.left; col < r.right; ++col, d += 4) store32(d, word);
    }
    XSetForeground(display_, gc_, layout_.pixel(red, green, blue));
    XFillRectangle(display_, canvas_, gc_, r.left, r.top, static_cast<unsigned>(r.width()),
                   static_cast<unsigned>(r.height()));
    // A solid fill is either all key or has no key pixel, so one rectangle updates the shape and
    // no search is needed.
    if (word == keyWord_) {
      combine({toXRect(r)}, ShapeSubtract);
      hasHoles_ = true;
    } else if (hasHoles_) {
      combine({toXRect(r)}, ShapeUnion);
    }
  } else {
    // Blends over what the overlay shows there now, then uploads the result.
    const uint32_t rest = 255 - alpha;
    const uint32_t src[3] = {red, green, blue};
    for (int32_t row = r.top; row < r.bottom; ++row) {
      uint8_t* d = shadow_.row(row) + 4 * static_cast<size_t>(r.left);
      for (int32_t col = r.left; col < r.right; ++col, d += 4) {
        for (int c = 0; c < 3; ++c)
          d[c] = static_cast<uint8_t>((src[c] * alpha + d[c] * rest + 127) / 255);
        d[3] = 0xFF;
      }
    }
    putImage(canvas_, shadow_, r);
    // A blend can produce the key colour in some pixels or remove it from others, so the result
    // has to be searched.
    reshapeRect(r);
  }
  showRect(r);
}

// Ignores the alpha byte, unlike fillRect: 0x00112233 paints opaque 0x112233. Clearing to the key
// colour turns the whole window into one hole.
void OverlayWindow::clear(uint32_t argb) {
  const uint8_t red = static_cast<uint8_t>(argb >> 16);
  const uint8_t green = static_cast<uint8_t>(argb >> 8);
  const uint8_t blue = static_cast<uint8_t>(argb);
  const uint32_t word = rgbaWord(red, green, blue, 0xFF);
  for (size_t i = 0; i < shadow_.pixels.size(); i += 4) store32(shadow_.pixels.data() + i, word);
  XSetForeground(display_, gc_, layout_.pixel(red, green, blue));
  XFillRectangle(display_, canvas_, gc_, 0, 0, static_cast<unsigned>(size_.width),
                 static_cast<unsigned>(size_.height));
  reshapeAll();
  showRect(Rect{0, 0, size_.width, size_.height});
}

}  // namespace x11
}  // namespace dcap
