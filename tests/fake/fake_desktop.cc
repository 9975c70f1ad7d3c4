/*
 * Simulates a desktop in memory for capture tests: a tree of windows with generated scrolling
 * pages, an overlay, a timer and a script of input events. Grabs are composed on request from the
 * window tree, its scroll state and the overlay, so a scroll request shows up in the next grab
 * without any stored frame. Time is a virtual clock moved on by nextEvent, pause and
 * waitForRepaint, or in real-time mode the steady clock times a speed-up. One mutex guards the
 * shared state, and internal helpers such as compose and moveView expect it to be held. connect
 * sets the start of both clocks, so it precedes the timed calls.
 */
#include "tests/fake/fake_desktop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "strata/core/stitch_axis.h"

namespace dcap {
namespace fake {

namespace {

// Colours here are 0xAARRGGBB numbers; storeArgb turns them into the R, G, B, A byte order of an
// Image.
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kScrollTrack = 0xFFE0E0E0;
constexpr uint32_t kScrollThumb = 0xFF606060;
constexpr int32_t kCaretWidth = 2;
constexpr int32_t kCaretHeight = 18;
constexpr int32_t kLineHeight = 20;

// Shifts and odd multiplications spread each input bit over the whole word. Zero maps to zero, so
// callers add a constant before mixing.
uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// Each argument is scrambled differently, so swapping x and y gives another value. The result
// depends on nothing else, which lets a pixel be recomputed at any time without storing it.
uint32_t hash3(uint32_t a, uint32_t b, uint32_t c) {
  return mix32(a * 0x9E3779B1u ^ mix32(b + 0x632BE5ABu) ^ mix32(c * 0x85EBCA77u + 1u));
}

// A small repeatable generator: equal seeds give equal sequences on every platform, so a page can
// be rebuilt exactly from its seed.
class Rng {
 public:
  explicit Rng(uint32_t seed) : state_(seed * 2654435761u + 1u) {}
  uint32_t next() {
    state_ = mix32(state_ + 0x9E3779B9u);
    return state_;
  }
  // Both ends are included and hi must not be below lo: with hi = lo - 1 the divisor would be
  // zero.
  int32_t range(int32_t lo, int32_t hi) {  // [lo, hi]
    return lo + static_cast<int32_t>(next() % static_cast<uint32_t>(hi - lo + 1));
  }

 private:
  uint32_t state_;
};

// 0xFF203A60 is written as the bytes 20 3A 60 FF. loadArgb is the exact inverse.
inline void storeArgb(uint8_t* p, uint32_t argb) {
  p[0] = static_cast<uint8_t>(argb >> 16);
  p[1] = static_cast<uint8_t>(argb >> 8);
  p[2] = static_cast<uint8_t>(argb);
  p[3] = static_cast<uint8_t>(argb >> 24);
}

inline uint32_t loadArgb(const uint8_t* p) {
  return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[0]) << 16) |
         (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// Rectangles that do not meet give an empty one with right == left or bottom == top, never a
// negative extent, so loops over the result simply do not run.
Rect intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// Text-like marks of the header and footer bars; `salt` tells them apart.
uint32_t barPixel(int32_t x, int32_t y, uint32_t salt) {
  // The salt is added to the green byte: 1 gives 0xFF203B60 and 2 gives 0xFF203C60. Three rows in
  // twelve and the first 12 columns stay plain; elsewhere about one pixel in four is light.
  const uint32_t base = 0xFF203A60u + (salt << 8);
  if (y % 12 < 3 || x < 12) return base;
  return (hash3(static_cast<uint32_t>(x), static_cast<uint32_t>(y), salt) & 3) == 0 ? 0xFFF0F0F0u
                                                                                    : base;
}

// The colour depends on the tick alone, so two grabs within one tick agree and the animated area
// changes only when the tick does.
uint32_t animationColor(int64_t tick) {
  return 0xFF000000u | (mix32(static_cast<uint32_t>(tick) + 77u) & 0x00FFFFFFu);
}

// Draws words as runs of 10 to 80 columns with gaps of 6 to 14, inking about a quarter of the
// pixels in rows 3 to 16 of the line. The hash takes the page row, so lines differ even where
// their words align. The number of rng draws depends on the page width, so another width also
// changes everything drawn below.
void drawTextLine(Image& page, int32_t y, Rng& rng, uint32_t seed) {
  const int32_t right = page.width - 30;
  const uint32_t ink = 0xFF000000u | (rng.next() & 0x003F3F3Fu);
  int32_t x = 8 + rng.range(0, 24);
  while (x < right) {
    const int32_t end = std::min(right, x + rng.range(10, 80));
    for (int32_t r = 3; r < 17 && y + r < page.height; ++r) {
      for (int32_t cx = x; cx < end; ++cx) {
        if ((hash3(static_cast<uint32_t>(cx), static_cast<uint32_t>(y + r), seed) & 3) == 0) {
          putPixel(page, cx, y + r, ink);
        }
      }
    }
    x = end + rng.range(6, 14);
  }
}

// A colour gradient with a little noise from the hash. The noise is XORed into the low bits only
// (at most 15 for red and green, 31 for blue), so no channel spills into its neighbour.
void drawFigure(Image& page, int32_t y, int32_t height, uint32_t seed) {
  for (int32_t r = 0; r < height && y + r < page.height; ++r) {
    for (int32_t x = 8; x < page.width - 30; ++x) {
      const uint32_t h = hash3(static_cast<uint32_t>(x), static_cast<uint32_t>(y + r), seed + 5);
      const uint32_t red = static_cast<uint32_t>(x * 255 / std::max(page.width, 1)) ^ (h & 15);
      const uint32_t green = static_cast<uint32_t>((r * 3) & 255) ^ ((h >> 4) & 15);
      const uint32_t blue = 0x80u ^ ((h >> 8) & 31);
      putPixel(page, x, y + r, 0xFF000000u | (red << 16) | (green << 8) | blue);
    }
  }
}

}  // namespace

void fillImage(Image& image, const Rect& rect, uint32_t argb) {
  const Rect r = intersect(rect, Rect{0, 0, image.width, image.height});
  // An empty intersection must end here, since its top row may not exist in the image.
  if (r.right <= r.left || r.bottom <= r.top) return;
  uint8_t* first = image.row(r.top) + 4 * static_cast<size_t>(r.left);
  for (int32_t x = 0; x < r.right - r.left; ++x)
    storeArgb(first + 4 * static_cast<size_t>(x), argb);
  // Only the first row is built pixel by pixel; the others are copies of its bytes.
  for (int32_t y = r.top + 1; y < r.bottom; ++y) {
    std::memcpy(image.row(y) + 4 * static_cast<size_t>(r.left), first,
                4 * static_cast<size_t>(r.right - r.left));
  }
}

// Points outside the image are ignored, which lets the drawing code run over an edge without its
// own checks.
void putPixel(Image& image, int32_t x, int32_t y, uint32_t argb) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  storeArgb(image.row(y) + 4 * static_cast<size_t>(x), argb);
}

// Fills the page from the top with blocks picked by the generator: of 16 kinds one is a figure,
// one a blank line and the rest are text. The same width, height and seed always give the same
// page. The last block may reach past the bottom and is cut off there.
Image makePage(int32_t width, int32_t height, uint32_t seed) {
  Image page(width, height);
  fillImage(page, Rect{0, 0, width, height}, kWhite);
  Rng rng(seed);
  int32_t y = 0;
  while (y < height) {
    const uint32_t kind = rng.next() % 16;
    if (kind == 0) {
      const int32_t h = rng.range(60, 140);
      // The figure starts 4 rows down and takes h + 8 rows in all, which leaves 4 blank rows above
      // and below it.
      drawFigure(page, y + 4, h, seed);
      y += h + 8;
    } else if (kind == 1) {
      y += kLineHeight;  // paragraph gap
    } else {
      drawTextLine(page, y, rng, seed);
      y += kLineHeight;
    }
  }
  return page;
}

// Keeps the first leadRows rows of an ordinary page and overwrites the rest with a table that
// repeats exactly. With leadRows 100 and period 24, rows 105 and 129 both have r = 5 and are
// identical, so a match of rows there is ambiguous by whole periods. period must be greater than
// zero.
Image makeTablePage(int32_t width, int32_t height, int32_t leadRows, int32_t period,
                    uint32_t seed) {
  Image page = makePage(width, height, seed);
  for (int32_t y = leadRows; y < height; ++y) {
    const int32_t r = (y - leadRows) % period;
    for (int32_t x = 0; x < width; ++x) {
      uint32_t c = kWhite;
      if (r == 0 || x % 120 == 0) {
        // Row 0 of a period and every 120th column are grid lines. The cell marks hash r rather
        // than y; with y the periods would differ and the repetition would be lost.
        c = 0xFF909090;
      } else if (r > 4 && r < period - 4 && x % 120 > 8 && x % 120 < 90 &&
                 (hash3(static_cast<uint32_t>(x), static_cast<uint32_t>(r), seed) & 3) == 0) {
        c = 0xFF101010;
      }
      putPixel(page, x, y, c);
    }
  }
  return page;
}

// ---------------------------------------------------------------------------

void FakeSurface::drawPicture(const Image& picture) {
  std::lock_guard<std::mutex> lock(desktop_.mutex_);
  desktop_.noteCall();
  if (desktop_.overlay_) desktop_.overlay_->drawPicture(picture);
}

// Filling with the opaque colour key opens a hole in the overlay. If the desktop needs a repaint,
// the hole counts as fresh from then on and compose shows it black until the next tick.
void FakeSurface::fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb) {
  std::lock_guard<std::mutex> lock(desktop_.mutex_);
  desktop_.noteCall();
  if (!desktop_.overlay_) return;
  desktop_.overlay_->fillRect(x, y, width, height, argb);
  if (desktop_.options_.needsRepaint && width > 0 && height > 0 &&
      argb == (0xFF000000u | desktop_.colorKeyRgb_)) {
    desktop_.holeFresh_ = true;
  }
}

void FakeSurface::clear(uint32_t argb) {
  std::lock_guard<std::mutex> lock(desktop_.mutex_);
  desktop_.noteCall();
  if (desktop_.overlay_) desktop_.overlay_->clear(argb);
}

// ---------------------------------------------------------------------------

FakeDesktop::FakeDesktop(FakeOptions options) : options_(options), surface_(*this) {
  root_.handle = 1;
  root_.className = "FakeDesktopRoot";
  root_.rect = Rect{0, 0, options_.screen.width, options_.screen.height};
  root_.color = 0xFF336699;
}

FakeDesktop::~FakeDesktop() = default;

// Depth-first search that tests the node itself before its children; null when no window has the
// handle. The mutex must already be held.
FakeWindow* FakeDesktop::findWindow(FakeWindow& node, WindowHandle handle) {
  if (node.handle == handle) return &node;
  for (FakeWindow& child : node.children) {
    if (FakeWindow* found = findWindow(child, handle)) return found;
  }
  return nullptr;
}

// The lock covers only the search; the caller uses the returned pointer after it has been
// released.
FakeWindow* FakeDesktop::window(WindowHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return findWindow(root_, handle);
}

// Times are virtual milliseconds counted from connect. The notification wakes a nextEvent that is
// idling with neither a script nor a timer.
void FakeDesktop::post(uint32_t atMs, Event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.emplace(atMs, event);
  wake_.notify_all();
}

void FakeDesktop::moveAt(uint32_t atMs, int32_t x, int32_t y) {
  post(atMs, Event{EventType::MouseMove, x, y, false});
}
void FakeDesktop::leftDownAt(uint32_t atMs, int32_t x, int32_t y) {
  post(atMs, Event{EventType::LeftButtonDown, x, y, false});
}
void FakeDesktop::leftUpAt(uint32_t atMs, int32_t x, int32_t y) {
  post(atMs, Event{EventType::LeftButtonUp, x, y, false});
}
void FakeDesktop::rightUpAt(uint32_t atMs, int32_t x, int32_t y) {
  post(atMs, Event{EventType::RightButtonUp, x, y, false});
}
void FakeDesktop::keyAt(uint32_t atMs, bool escape) {
  post(atMs, Event{EventType::Key, 0, 0, escape});
}
void FakeDesktop::cancelAt(uint32_t atMs) { post(atMs, Event{EventType::CancelRequest, 0, 0}); }
void FakeDesktop::loseAt(uint32_t atMs) { post(atMs, Event{EventType::Lost, 0, 0}); }
void FakeDesktop::paintAt(uint32_t atMs) { post(atMs, Event{EventType::Paint, 0, 0}); }

// Advances the animation and closes a fresh hole as a timer event does, but leaves the clock and
// the tick counter alone.
void FakeDesktop::advanceTick() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++tick_;
  holeFresh_ = false;
}

FakeCounters FakeDesktop::counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

uint32_t FakeDesktop::now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

Image FakeDesktop::overlayPixels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return overlay_ ? overlay_->pixels() : Image();
}

// Returns the operations of destroyed overlays first, then those of the current one, so the list
// stays in drawing order across overlays.
std::vector<RecordingSurface::Op> FakeDesktop::surfaceOps() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordingSurface::Op> ops = ops_;
  if (overlay_) ops.insert(ops.end(), overlay_->ops().begin(), overlay_->ops().end());
  return ops;
}

void FakeDesktop::clearSurfaceOps() {
  std::lock_guard<std::mutex> lock(mutex_);
  ops_.clear();
  if (overlay_) overlay_->clearOps();
}

// Counts host and surface calls made after the desktop was lost. It takes no lock of its own
// because its callers already hold the mutex.
void FakeDesktop::noteCall() {
  if (lost_) ++counters_.callsAfterLost;
}

// --- composition -------------------------------------------------------------

void FakeDesktop::drawView(const FakeWindow& window, const ScrollView& view, Image& out, int32_t ox,
                           int32_t oy) {
  if (view.horizontal) {
    // The view drawn upright into a window turned at its diagonal, then
    // turned back into place.
    FakeWindow upright = window;
    // Width and height swap: a window of 300 by 200 is drawn as 200 by 300 and its header rows
    // become columns at the left. Clearing the horizontal flag below is what ends the recursion
    // after one level.
    upright.rect = Rect{0, 0, window.rect.height(), window.rect.width()};
    ScrollView turned = view;
    turned.horizontal = false;
    Image drawn(upright.rect.width(), upright.rect.height());
    drawView(upright, turned, drawn, 0, 0);
    const Image placed = transposeImage(drawn);
    const Rect clip =
        intersect(intersect(window.rect, Rect{ox, oy, ox + out.width, oy + out.height}),
                  Rect{0, 0, options_.screen.width, options_.screen.height});
    for (int32_t sy = clip.top; sy < clip.bottom; ++sy) {
      std::memcpy(
          out.row(sy - oy) + 4 * static_cast<size_t>(clip.left - ox),
          placed.row(sy - window.rect.top) + 4 * static_cast<size_t>(clip.left - window.rect.left),
          4 * static_cast<size_t>(std::max(0, clip.right - clip.left)));
    }
    return;
  }
  const Rect& wr = window.rect;
  const int32_t w = wr.width();
  const int32_t h = wr.height();
  // With a height of 400, a header of 40 and a footer of 20 the body has 340 rows, and a page of
  // 1000 rows can scroll to 660. moveView uses the same limits.
  const int32_t bodyRows = std::max(0, h - view.headerRows - view.footerRows);
  const int32_t maxPosition = std::max(0, view.page.height - bodyRows);
  // A negative replaceAfterSteps switches this off. With 3, the fourth counted step is the first
  // to show replaced content.
  const bool replaced = view.replaceAfterSteps >= 0 && view.stepsTaken > view.replaceAfterSteps;
  // Until repaintAt the window still shows the position from before the scroll, although
  // view.position has already moved. A negative drawnPosition means that no repaint is pending.
  const int32_t settled =
      view.drawnPosition >= 0 && now_ < view.repaintAt ? view.drawnPosition : view.position;
  // During a glide: the position of animation frame k, the top half of the
  // body one frame ahead of the bottom half.
  const bool gliding = view.smoothMs > 0 && now_ < view.smoothStart + view.smoothMs;
  // Linear interpolation: from 200 to 300, after 40 of 100 ms, it gives 240. The minimum keeps the
  // frame that runs ahead from passing the target. It is only called while gliding, so smoothMs is
  // not zero.
  auto glide = [&](int32_t k) {
    const int32_t t = std::min(k * kSmoothFrameMs, view.smoothMs);
    return view.smoothFrom +
           static_cast<int32_t>(int64_t{view.position - view.smoothFrom} * t / view.smoothMs);
  };
  const int32_t frameNow =
      gliding ? static_cast<int32_t>(now_ - view.smoothStart) / kSmoothFrameMs : 0;
  const Rect clip = intersect(intersect(wr, Rect{ox, oy, ox + out.width, oy + out.height}),
                              Rect{0, 0, options_.screen.width, options_.screen.height});
  int32_t thumbRows = bodyRows;
  int32_t thumbTop = 0;
  if (view.page.height > bodyRows && view.page.height > 0) {
    // The thumb takes the body's share of the page but at least 16 rows: 340 body rows of a
    // 1000-row page give 340 * 340 / 1000 = 115. At position 330 of 660 its top is 225 * 330 / 660
    // = 112. It follows view.position, so it moves at once even while the page is still waiting or
    // gliding.
    thumbRows = std::max(16, static_cast<int32_t>(int64_t{bodyRows} * bodyRows / view.page.height));
    thumbTop =
        maxPosition == 0
            ? 0
            : static_cast<int32_t>(int64_t{bodyRows - thumbRows} * view.position / maxPosition);
  }
  const bool caretOn = view.caret && tick_ % 2 == 0;
  // Window columns [from, to) clipped, written at dst + 4 * (column + shift).
  auto span = [&](int32_t from, int32_t to, uint8_t* dst, auto&& pixel) {
    from = std::max(from, clip.left - wr.left);
    to = std::min(to, clip.right - wr.left);
    for (int32_t wx = from; wx < to; ++wx) {
      storeArgb(dst + 4 * static_cast<size_t>(wr.left + wx - ox), pixel(wx));
    }
  };
  // Later layers cover earlier ones: page, blank margin, caret, animation and finally the scroll
  // bar. Header and footer rows leave the loop early, so the bar spans the body only.
  for (int32_t sy = clip.top; sy < clip.bottom; ++sy) {
    const int32_t wy = sy - wr.top;
    uint8_t* dst = out.row(sy - oy);
    if (wy < view.headerRows) {
      span(0, w, dst, [&](int32_t wx) { return barPixel(wx, wy, 1); });
      continue;
    }
    if (wy >= h - view.footerRows) {
      span(0, w, dst, [&](int32_t wx) { return barPixel(wx, wy - (h - view.footerRows), 2); });
      continue;
    }
    // During a glide the two halves of the body can show different positions, so one grab may hold
    // a picture that is no single shift of the page.
    const int32_t shown =
        !gliding ? settled : glide(wy - view.headerRows < bodyRows / 2 ? frameNow + 1 : frameNow);
    const int32_t pageRow = shown + wy - view.headerRows;
    if (replaced) {
      span(0, w, dst, [&](int32_t wx) {
        // The noise depends on window coordinates and the step count: it holds still between
        // steps, and after the next step it is new everywhere instead of moved.
        return 0xFF000000u | (hash3(static_cast<uint32_t>(wx), static_cast<uint32_t>(wy),
                                    static_cast<uint32_t>(view.stepsTaken)) &
                              0x00FFFFFFu);
      });
    } else {
      // Rows beyond the end of the page have no source pixels. A width of zero skips the copy and
      // lets the white fill cover the whole row.
      const int32_t pageWidth = pageRow < view.page.height ? view.page.width : 0;
      const int32_t from = std::max(clip.left - wr.left, 0);
      const int32_t to = std::min(clip.right - wr.left, pageWidth);
      if (to > from) {
        std::memcpy(dst + 4 * static_cast<size_t>(wr.left + from - ox),
                    view.page.row(pageRow) + 4 * static_cast<size_t>(from),
                    4 * static_cast<size_t>(to - from));
      }
      span(std::max(pageWidth, 0), w, dst, [](int32_t) { return kWhite; });
      if (caretOn && pageRow >= view.caretY && pageRow < view.caretY + kCaretHeight) {
        span(view.caretX, view.caretX + kCaretWidth, dst, [](int32_t) { return kBlack; });
      }
      // The caret and the animation are placed by page row, so both scroll with the page.
      const Rect& a = view.animationRect;
      if (view.animation && pageRow >= a.top && pageRow < a.bottom) {
        const uint32_t color = animationColor(tick_);
        span(a.left, a.right, dst, [color](int32_t) { return color; });
      }
    }
    const int32_t by = wy - view.headerRows;
    const uint32_t bar = by >= thumbTop && by < thumbTop + thumbRows ? kScrollThumb : kScrollTrack;
    span(w - view.scrollbarWidth, w, dst, [bar](int32_t) { return bar; });
  }
}

void FakeDesktop::drawWindow(const FakeWindow& window, Image& out, int32_t ox, int32_t oy) {
  if (!window.visible) return;
  if (window.view) {
    drawView(window, *window.view, out, ox, oy);
  } else {
    const Rect clip =
        intersect(intersect(window.rect, Rect{ox, oy, ox + out.width, oy + out.height}),
                  Rect{0, 0, options_.screen.width, options_.screen.height});
    fillImage(out, Rect{clip.left - ox, clip.top - oy, clip.right - ox, clip.bottom - oy},
              window.color);
  }
  // Children are painted from last to first, so the first child ends up on top. They are clipped
  // to the screen, not to their parent, and an invisible window hides its whole subtree.
  for (auto it = window.children.rbegin(); it != window.children.rend(); ++it) {
    drawWindow(*it, out, ox, oy);
  }
}

void FakeDesktop::compose(Image& out, int32_t x, int32_t y) {
  fillImage(out, Rect{0, 0, out.width, out.height}, kBlack);
  drawWindow(root_, out, x, y);
  if (!overlay_) return;
  const Image& pixels = overlay_->pixels();
  // Overlay pixels and screen pixels share the origin (0, 0), so only the requested area needs
  // shifting.
  const Rect r =
      intersect(Rect{x, y, x + out.width, y + out.height}, Rect{0, 0, pixels.width, pixels.height});
  for (int32_t sy = r.top; sy < r.bottom; ++sy) {
    const uint8_t* ov = pixels.row(sy) + 4 * static_cast<size_t>(r.left);
    uint8_t* p = out.row(sy - y) + 4 * static_cast<size_t>(r.left - x);
    for (int32_t sx = r.left; sx < r.right; ++sx, ov += 4, p += 4) {
      const uint32_t o = loadArgb(ov);
      // Alpha is masked out of the comparison, so a key-coloured pixel is a hole whatever its
      // alpha. All other overlay pixels replace the window pixel and are made opaque.
      if ((o & 0x00FFFFFFu) == colorKeyRgb_) {
        if (holeFresh_) storeArgb(p, kBlack);  // the window beneath has not repainted yet
      } else {
        storeArgb(p, o | 0xFF000000u);
      }
    }
  }
}

// Composes the same picture as grabRect but touches no counter and cannot be made to fail, so a
// test can look without disturbing what it measures.
Image FakeDesktop::screen(const Rect& rect) {
  std::lock_guard<std::mutex> lock(mutex_);
  Image out(rect.width(), rect.height());
  compose(out, rect.left, rect.top);
  return out;
}

// Builds the picture a complete scroll capture can be compared with: header, whole page, footer,
// without scroll bar, caret or animation. Horizontal views are built upright and then transposed,
// as in drawView. An unknown handle or a window without a view gives an empty image.
Image FakeDesktop::document(WindowHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakeWindow* w = findWindow(root_, handle);
  if (w == nullptr || !w->view) return Image();
  const ScrollView& v = *w->view;
  const int32_t width = v.horizontal ? w->rect.height() : w->rect.width();
  Image doc(width, v.headerRows + v.page.height + v.footerRows);
  for (int32_t y = 0; y < v.headerRows; ++y) {
    for (int32_t x = 0; x < width; ++x) putPixel(doc, x, y, barPixel(x, y, 1));
  }
  for (int32_t y = 0; y < v.page.height; ++y) {
    std::memcpy(doc.row(v.headerRows + y), v.page.row(y),
                4 * static_cast<size_t>(std::min(width, v.page.width)));
  }
  for (int32_t y = 0; y < v.footerRows; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      putPixel(doc, x, v.headerRows + v.page.height + y, barPixel(x, y, 2));
    }
  }
  return v.horizontal ? transposeImage(doc) : doc;
}

// --- CaptureHost ---------------------------------------------------------------

bool FakeDesktop::connect(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.connects;
  if (options_.connectFails) {
    error = "no fake display";
    return false;
  }
  now_ = 0;
  realStartNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
  return true;
}

Size FakeDesktop::virtualScreenSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  return options_.screen;
}

bool FakeDesktop::grabRect(int32_t x, int32_t y, int32_t width, int32_t height, Image& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  // Failed grabs count too. With failGrabsFrom = 2 the indexes 0 and 1 succeed and every later
  // grab fails; out is left untouched then.
  const int32_t index = counters_.grabs++;
  if (width <= 0 || height <= 0 ||
      (options_.failGrabsFrom >= 0 && index >= options_.failGrabsFrom)) {
    ++counters_.failedGrabs;
    return false;
  }
  // Counts frames taken while the hole was still unpainted, which is how a test notices a grab
  // made too early.
  if (holeFresh_ && overlay_) ++counters_.framesBlack;
  out = Image(width, height);
  compose(out, x, y);
  return true;
}

DesktopWindow FakeDesktop::windowTree() {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  // A local struct with a static function, because a lambda cannot easily call itself. The result
  // is a copy, so later changes to the fake windows do not reach it.
  struct Convert {
    static DesktopWindow run(const FakeWindow& w) {
      DesktopWindow node;
      node.handle = w.handle;
      node.className = w.className;
      node.rect = w.rect;
      node.enabled = w.enabled;
      node.visible = w.visible;
      for (const FakeWindow& child : w.children) node.children.push_back(run(child));
      return node;
    }
  };
  return Convert::run(root_);
}

bool FakeDesktop::createOverlay(Size size, uint32_t colorKeyRgb) {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  if (options_.overlayFails) return false;
  ++counters_.overlaysCreated;
  counters_.colorKeyRgb = colorKeyRgb;
  colorKeyRgb_ = colorKeyRgb;
  overlay_ = std::make_unique<RecordingSurface>(size.width, size.height);
  overlay_->clear(kWhite);
  // Drops the record of the initial white fill, so that surfaceOps lists only what the caller
  // draws.
  overlay_->clearOps();
  return true;
}

// The returned surface belongs to the desktop and stays the same object across overlays; drawing
// while there is no overlay has no effect.
Surface& FakeDesktop::overlaySurface() { return surface_; }

void FakeDesktop::destroyOverlay() {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  ++counters_.overlaysDestroyed;
  // The operations must be saved before the reset, which deletes the recording surface together
  // with its list.
  if (overlay_) ops_.insert(ops_.end(), overlay_->ops().begin(), overlay_->ops().end());
  overlay_.reset();
}

void FakeDesktop::confinePointer(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  ++counters_.confines;
  counters_.pointerConfined = true;
  counters_.confineX = x;
  counters_.confineY = y;
}

void FakeDesktop::releasePointer() {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  ++counters_.releases;
  counters_.pointerConfined = false;
}

void FakeDesktop::scrollStep(WindowHandle window, int32_t x, int32_t y) {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  ++counters_.scrollRequests;
  counters_.methodsSent.push_back(ScrollMethod::Wheel);
  counters_.lastScrolled = window;
  counters_.scrollX = x;
  counters_.scrollY = y;
  FakeWindow* w = findWindow(root_, window);
  if (w == nullptr || !w->view || w->view->horizontal) return;
  moveView(window, true, false);
}

// False means only that the host lacks the method, and nothing is counted then. A window that is
// missing, does not answer the method or scrolls along the other axis still gives true, so the
// caller has to see from the pixels whether anything moved.
bool FakeDesktop::sendScroll(WindowHandle window, int32_t x, int32_t y,
                             const ScrollRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  const auto& m = options_.methods;
  if (std::find(m.begin(), m.end(), request.method) == m.end()) return false;
  const bool forward = request.move == ScrollMove::Forward;
  if (forward) {
    ++counters_.scrollRequests;
    counters_.methodsSent.push_back(request.method);
  } else {
    ++counters_.toStartRequests;
  }
  counters_.lastScrolled = window;
  counters_.scrollX = x;
  counters_.scrollY = y;
  FakeWindow* w = findWindow(root_, window);
  if (w == nullptr || !w->view) return true;
  const ScrollView& v = *w->view;
  const auto& a = v.answers;
  if (std::find(a.begin(), a.end(), request.method) == a.end()) return true;
  if (v.horizontal != (request.direction == ScrollDirection::Right)) return true;
  // On the way to the start a wheel request goes back a single step, while the other methods jump
  // straight to 0.
  moveView(window, forward, !forward && request.method != ScrollMethod::Wheel);
  return true;
}

// Applies one scroll to the view and schedules its repaint; drawView and waitForRepaint read the
// result. The mutex must be held.
void FakeDesktop::moveView(WindowHandle window, bool forward, bool jump) {
  FakeWindow* w = findWindow(root_, window);
  if (w == nullptr || !w->view || w->view->steps.empty()) return;
  ScrollView& v = *w->view;
  const int32_t across = v.horizontal ? w->rect.width() : w->rect.height();
  const int32_t bodyRows = std::max(0, across - v.headerRows - v.footerRows);
  const int32_t maxPosition = std::max(0, v.page.height - bodyRows);
  // Step sizes are used in rotation: {50, 30} moves 50, 30, 50 and so on. Only forward steps
  // advance the rotation.
  const int32_t delta = v.steps[static_cast<size_t>(v.stepsTaken) % v.steps.size()];
  const int32_t before = v.position;
  // Taken before stepsTaken grows, because the first step may have a delay of its own.
  const int32_t delay =
      v.stepsTaken == 0 && v.firstRepaintDelayMs >= 0 ? v.firstRepaintDelayMs : v.repaintDelayMs;
  // The first idleSteps forward requests are swallowed: they move nothing and do not count as
  // steps taken.
  if (forward && v.idleSteps > 0) {
    --v.idleSteps;
    return;
  }
  if (forward) {
    // From 640 with a step of 50 and a limit of 660 the view stops at 660. At the end stepsTaken
    // still grows, but the position stays equal and no repaint is scheduled.
    v.position = std::min(v.position + delta, maxPosition);
    ++v.stepsTaken;
  } else {
    v.position = jump ? 0 : std::max(0, v.position - delta);
  }
  if (v.position == before) return;  // nothing to repaint
  if (v.smoothMs > 0) {
    v.smoothFrom = before;
    v.smoothStart = now_;
  }
  v.repaintSeen = false;
  v.drawnPosition = delay > 0 ? before : -1;
  v.repaintAt = now_ + static_cast<uint32_t>(std::max(0, delay));
}

// Reports each scroll's repaint once, and moves the virtual clock instead of sleeping. Unknown
// advances it by at most one poll interval, Quiet uses up all of maxMs.
CaptureHost::RepaintWait FakeDesktop::waitForRepaint(WindowHandle window, uint32_t maxMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  ++counters_.repaintWaits;
  if (!options_.reportsRepaints) {
    now_ += std::min(maxMs, kRepaintPollMs);
    return RepaintWait::Unknown;
  }
  const uint32_t deadline = now_ + maxMs;
  FakeWindow* w = findWindow(root_, window);
  ScrollView* v = w != nullptr && w->view ? w->view.get() : nullptr;
  // A repaint due after the deadline is not marked as seen, so a later wait can still report it.
  if (v == nullptr || v->repaintSeen || std::max(now_, v->repaintAt) > deadline) {
    now_ = deadline;
    return RepaintWait::Quiet;
  }
  v->repaintSeen = true;
  // A glide repaints at every animation frame: it settles when it ends.
  const uint32_t lastRepaint =
      std::max(v->repaintAt, v->smoothMs > 0 ? v->smoothStart + v->smoothMs : 0u);
  // At 100 with a repaint due at 140, a settle time of 30 and maxMs 200, the wait ends at 170. It
  // never passes the deadline.
  now_ = std::min(std::max(now_, lastRepaint) + options_.settleMs, deadline);
  return RepaintWait::Settled;
}

uint64_t FakeDesktop::monotonicMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.realTime ? std::max(now_, virtualNowLocked()) : now_;
}

void FakeDesktop::pause(uint32_t ms) {
  if (options_.realTime) {
    // Sleeps without the mutex, so other threads can post events or request a cancel meanwhile. At
    // a speed-up of 10, 50 virtual ms take 5 real ms.
    std::this_thread::sleep_for(std::chrono::microseconds(
        static_cast<int64_t>(static_cast<double>(ms) * 1000.0 / options_.speedup)));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += ms;
}

bool FakeDesktop::needsRepaintBeforeFirstFrame() const { return options_.needsRepaint; }

void FakeDesktop::armTimer(uint32_t intervalMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  ++counters_.timerArms;
  counters_.timerArmed = true;
  timerOn_ = true;
  // An interval of zero would leave timerNext_ where it is, and the same tick would be due for
  // ever.
  timerInterval_ = std::max<uint32_t>(intervalMs, 1);
  const uint32_t base = options_.realTime ? std::max(now_, virtualNowLocked()) : now_;
  timerNext_ = base + timerInterval_;
}

void FakeDesktop::disarmTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  noteCall();
  ++counters_.timerDisarms;
  counters_.timerArmed = false;
  timerOn_ = false;
}

// Real milliseconds since connect times the speed-up: 20 ms at a speed-up of 5 read as 100.
uint32_t FakeDesktop::virtualNowLocked() const {
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  return static_cast<uint32_t>(static_cast<double>(nowNs - realStartNs_) / 1e6 * options_.speedup);
}

// Delivers the next event in a fixed order: loss first, then pending cancels, then whichever of
// script and timer is due earlier. In virtual time it jumps the clock to that moment; in real time
// it waits for it.
Event FakeDesktop::nextEvent() {
  Lock lock(mutex_);
  noteCall();
  for (;;) {
    // Loss is final: from here on every call returns Lost at once.
    if (lost_) return Event{EventType::Lost, 0, 0};
    if (pendingCancels_ > 0) {
      --pendingCancels_;
      return Event{EventType::CancelRequest, 0, 0};
    }
    const bool haveScript = !script_.empty();
    if (!haveScript && !timerOn_) {
      const bool woken =
          wake_.wait_for(lock, std::chrono::milliseconds(options_.idleTimeoutMs),
                         [this] { return pendingCancels_ > 0 || !script_.empty() || timerOn_; });
      // Nothing is scheduled and nothing arrived within idleTimeoutMs of real time. Treating this
      // as a loss ends the caller's event loop instead of letting the test hang, and starved
      // records why.
      if (!woken) {
        counters_.starved = true;
        lost_ = true;
      }
      continue;
    }
    const uint32_t scriptAt = haveScript ? script_.begin()->first : UINT32_MAX;
    const uint32_t timerAt = timerOn_ ? timerNext_ : UINT32_MAX;
    const uint32_t at = std::min(scriptAt, timerAt);
    if (options_.realTime && at > now_) {
      const uint32_t virtualNow = virtualNowLocked();
      if (virtualNow < at) {
        // The conversion cuts off fractions of a microsecond; the added one keeps the wait from
        // ending just short of the due time.
        const auto wait = std::chrono::microseconds(
            static_cast<int64_t>((at - virtualNow) * 1000.0 / options_.speedup) + 1);
        wake_.wait_for(lock, wait, [this] { return pendingCancels_ > 0; });
        continue;  // a cancel request or the time has come: look again
      }
    }
    // An event that is already overdue is delivered at the current time, so the clock never runs
    // backwards.
    now_ = std::max(now_, at);
    // On a tie the scripted event comes before the timer tick.
    if (scriptAt <= timerAt) {
      const Event event = script_.begin()->second;
      script_.erase(script_.begin());
      if (event.type == EventType::Lost) lost_ = true;
      return event;
    }
    // Counted from the due time, not from now, so missed ticks are made up for. With an interval
    // of 16 and a pause of 50, the ticks due at 16, 32 and 48 come out one after another.
    timerNext_ += timerInterval_;
    ++tick_;
    ++counters_.ticks;
    holeFresh_ = false;
    return Event{EventType::Timer, 0, 0};
  }
}

void FakeDesktop::requestCancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.cancelRequests;
  // A counter rather than a flag: each request yields its own CancelRequest event. Notifying also
  // cuts short a wait in nextEvent on another thread.
  ++pendingCancels_;
  wake_.notify_all();
}

namespace {

// Forwards each call to a desktop it does not own. Code that takes ownership of its host can
// destroy this object while the test goes on reading the desktop's counters and pixels.
class BorrowedHost : public CaptureHost {
 public:
  explicit BorrowedHost(FakeDesktop& d) : d_(d) {}
  bool connect(std::string& error) override { return d_.connect(error); }
  Size virtualScreenSize() override { return d_.virtualScreenSize(); }
  bool grabRect(int32_t x, int32_t y, int32_t w, int32_t h, Image& out) override {
    return d_.grabRect(x, y, w, h, out);
  }
  DesktopWindow windowTree() override { return d_.windowTree(); }
  bool createOverlay(Size size, uint32_t key) override { return d_.createOverlay(size, key); }
  Surface& overlaySurface() override { return d_.overlaySurface(); }
  void destroyOverlay() override { d_.destroyOverlay(); }
  void confinePointer(int32_t x, int32_t y) override { d_.confinePointer(x, y); }
  void releasePointer() override { d_.releasePointer(); }
  void scrollStep(WindowHandle w, int32_t x, int32_t y) override { d_.scrollStep(w, x, y); }
  std::vector<ScrollMethod> scrollMethods() const override { return d_.scrollMethods(); }
  bool sendScroll(WindowHandle w, int32_t x, int32_t y, const ScrollRequest& r) override {
    return d_.sendScroll(w, x, y, r);
  }
  bool needsRepaintBeforeFirstFrame() const override { return d_.needsRepaintBeforeFirstFrame(); }
  bool reportsLeftButtonUp() const override { return d_.reportsLeftButtonUp(); }
  RepaintWait waitForRepaint(WindowHandle w, uint32_t maxMs) override {
    return d_.waitForRepaint(w, maxMs);
  }
  uint64_t monotonicMs() override { return d_.monotonicMs(); }
  void pause(uint32_t ms) override { d_.pause(ms); }
  void armTimer(uint32_t ms) override { d_.armTimer(ms); }
  void disarmTimer() override { d_.disarmTimer(); }
  Event nextEvent() override { return d_.nextEvent(); }
  void requestCancel() override { d_.requestCancel(); }

 private:
  FakeDesktop& d_;
};

}  // namespace

// The desktop must outlive the returned host, which holds only a reference to it.
std::unique_ptr<CaptureHost> borrow(FakeDesktop& desktop) {
  return std::make_unique<BorrowedHost>(desktop);
}

}  // namespace fake
}  // namespace dcap
