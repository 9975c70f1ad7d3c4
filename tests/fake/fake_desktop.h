// An in-memory desktop for tests: a window tree composed into a screen,
// scrollable windows over tall generated pages, an overlay surface that
// honours its colour key, scripted input at virtual times and counters of
// what the capture asked for. Runs in virtual time: a 200 ms tick costs
// nothing, and every run is deterministic.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "common/image.h"
#include "strata/core/capture_host.h"
#include "tests/fake/recording_surface.h"

namespace dcap {
namespace fake {

// Colours in this file are 0xAARRGGBB.
void fillImage(Image& image, const Rect& rect, uint32_t argb);
void putPixel(Image& image, int32_t x, int32_t y, uint32_t argb);

// A document: lines of text-like words whose pixels are hashed from their
// position (no two text rows alike), blank rows between lines, and now and
// then a textured figure. The same seed gives the same page.
Image makePage(int32_t width, int32_t height, uint32_t seed);

// A page that starts with `leadRows` rows of text and continues with table
// rows `period` rows high that are all alike.
Image makeTablePage(int32_t width, int32_t height, int32_t leadRows, int32_t period, uint32_t seed);

// Content of a scrollable window. The window shows a header bar, the page
// from row `position` on, a footer bar, and a scroll bar at its right edge.
constexpr int32_t kSmoothFrameMs = 16;

struct ScrollView {
  Image page;                  // as wide as the window
  std::vector<int32_t> steps;  // rows per scroll request, used in turn; empty: never scrolls
  int32_t headerRows = 0;      // sticky bars at the top and bottom of the window
  int32_t footerRows = 0;
  int32_t scrollbarWidth = 14;
  // A 2 x 18 caret at page point (caretX, caretY), shown on even ticks.
  bool caret = false;
  int32_t caretX = 40;
  int32_t caretY = 200;
  // A block in page coordinates whose colour changes at every tick.
  bool animation = false;
  Rect animationRect{300, 600, 360, 624};
  // Scroll requests after which the content is replaced by another page at
  // every step instead of moving (negative: never).
  int32_t replaceAfterSteps = -1;

  // Virtual milliseconds from a scroll request until the window shows its
  // new position (0: at once); until then it shows the old one.
  int32_t repaintDelayMs = 0;
  // The same for the first scroll request only (negative: repaintDelayMs).
  int32_t firstRepaintDelayMs = -1;
  // Smooth scrolling: after a request the window glides to its new position
  // over this many virtual milliseconds, in animation frames of
  // kSmoothFrameMs, each painted top half first: a grab during the glide
  // shows the top half one animation frame ahead of the bottom half.
  int32_t smoothMs = 0;
  int32_t smoothFrom = 0;    // where the glide started
  uint32_t smoothStart = 0;  // virtual time it started

  // The scroll methods that move the view (others are ignored), and whether
  // it scrolls right: then the window shows the view turned at its main
  // diagonal (the page's rows as columns, the scroll bar at the bottom).
  std::vector<ScrollMethod> answers{ScrollMethod::Wheel};
  bool horizontal = false;
  // Forward steps that move nothing before the view starts to scroll (a
  // text control whose first Page Down moves only its caret).
  int32_t idleSteps = 0;

  int32_t position = 0;  // first page row scrolled to
  int32_t stepsTaken = 0;
  int32_t drawnPosition = -1;  // while a repaint is pending: the row still shown
  uint32_t repaintAt = 0;      // virtual time of the pending repaint
  bool repaintSeen = true;     // waitForRepaint reported the last step's repaint
};

struct FakeWindow {
  WindowHandle handle = 0;
  std::string className = "FakeApp";
  Rect rect;
  bool enabled = true;
  bool visible = true;
  uint32_t color = 0xFF808080;  // drawn when there is no view
  std::shared_ptr<ScrollView> view;
  std::vector<FakeWindow> children;  // top of the Z order first
};

struct FakeOptions {
  Size screen{1280, 1024};
  bool connectFails = false;
  bool overlayFails = false;
  // The live window under a freshly cut hole shows black until the next tick.
  bool needsRepaint = false;
  // grabRect calls from this index on fail (0 is the desktop snapshot).
  int32_t failGrabsFrom = -1;
  // Real time: the virtual clock follows the wall clock, `speedup` times
  // faster (for tests with several threads).
  bool realTime = false;
  double speedup = 20.0;
  // waitForRepaint reports repaints (as X11's Damage does) and how long a
  // window takes to settle after one; otherwise it waits
  // CaptureHost::kRepaintPollMs and reports Unknown, like the default.
  bool reportsRepaints = false;
  uint32_t settleMs = 25;
  // With nothing scheduled, nextEvent waits this long (wall clock) for a
  // cancel request, then reports the connection lost and marks the run
  // starved: a test that forgot to end its capture fails instead of hanging.
  int32_t idleTimeoutMs = 5000;
  // nextEvent reports the left button's release (LeftButtonUp), as the X11
  // and Windows hosts do: presses then drag rectangles.
  bool reportsButtonUp = false;
  // The host's scroll methods, in the order Auto tries them.
  std::vector<ScrollMethod> methods{ScrollMethod::Wheel};
};

struct FakeCounters {
  int32_t connects = 0;
  int32_t grabs = 0;
  int32_t failedGrabs = 0;
  int32_t overlaysCreated = 0;
  int32_t overlaysDestroyed = 0;
  uint32_t colorKeyRgb = 0;
  bool pointerConfined = false;
  int32_t confineX = 0;
  int32_t confineY = 0;
  int32_t confines = 0;
  int32_t releases = 0;
  int32_t scrollRequests = 0;             // forward steps (scrollStep and sendScroll)
  int32_t toStartRequests = 0;            // sendScroll towards the start
  std::vector<ScrollMethod> methodsSent;  // of every forward step, in order
  WindowHandle lastScrolled = 0;
  int32_t scrollX = 0;
  int32_t scrollY = 0;
  bool timerArmed = false;
  int32_t timerArms = 0;
  int32_t timerDisarms = 0;
  int32_t ticks = 0;           // Timer events delivered
  int32_t cancelRequests = 0;  // requestCancel calls
  int32_t callsAfterLost = 0;  // host calls made after Lost was delivered
  int32_t framesBlack = 0;     // grabs of a hole that had not repainted yet
  int32_t repaintWaits = 0;    // waitForRepaint calls
  bool starved = false;
};

class FakeDesktop;

// The overlay surface that the capture draws on: a RecordingSurface guarded
// by the desktop's lock, which also notices when a hole is cut.
class FakeSurface : public Surface {
 public:
  explicit FakeSurface(FakeDesktop& desktop) : desktop_(desktop) {}
  void drawPicture(const Image& picture) override;
  void fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb) override;
  void clear(uint32_t argb) override;

 private:
  FakeDesktop& desktop_;
};

class FakeDesktop : public CaptureHost {
 public:
  explicit FakeDesktop(FakeOptions options = {});
  ~FakeDesktop() override;

  // The desktop window; its children are the top-level windows. By default
  // it covers the screen and has one solid colour.
  FakeWindow& root() { return root_; }
  // The window with this handle (in the tree as it is now), or null.
  FakeWindow* window(WindowHandle handle);

  // Scripted input at virtual times (milliseconds since connect).
  void post(uint32_t atMs, Event event);
  void moveAt(uint32_t atMs, int32_t x, int32_t y);
  void leftDownAt(uint32_t atMs, int32_t x, int32_t y);
  void rightUpAt(uint32_t atMs, int32_t x, int32_t y);
  void leftUpAt(uint32_t atMs, int32_t x, int32_t y);
  void keyAt(uint32_t atMs, bool escape);
  void cancelAt(uint32_t atMs);
  void loseAt(uint32_t atMs);
  void paintAt(uint32_t atMs);

  // Advances the caret and animation as a delivered tick would.
  void advanceTick();
  // The composed screen as grabRect would see it now (no counters touched).
  Image screen(const Rect& rect);
  // The document a full scroll of the window's view shows, top to bottom:
  // header bar, page, footer bar (no caret, no animation), as wide as the
  // window.
  Image document(WindowHandle handle);
  // The overlay's pixels (empty when no overlay is shown).
  Image overlayPixels();
  std::vector<RecordingSurface::Op> surfaceOps();
  void clearSurfaceOps();

  FakeCounters counters();
  uint32_t now();

  // CaptureHost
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
  std::vector<ScrollMethod> scrollMethods() const override { return options_.methods; }
  bool sendScroll(WindowHandle window, int32_t x, int32_t y, const ScrollRequest& request) override;
  bool needsRepaintBeforeFirstFrame() const override;
  bool reportsLeftButtonUp() const override { return options_.reportsButtonUp; }
  RepaintWait waitForRepaint(WindowHandle window, uint32_t maxMs) override;
  uint64_t monotonicMs() override;   // the virtual clock
  void pause(uint32_t ms) override;  // moves the virtual clock on
  void armTimer(uint32_t intervalMs) override;
  void disarmTimer() override;
  Event nextEvent() override;
  void requestCancel() override;

 private:
  friend class FakeSurface;
  using Lock = std::unique_lock<std::mutex>;

  void noteCall();  // with the lock held
  void compose(Image& out, int32_t x, int32_t y);
  void drawWindow(const FakeWindow& window, Image& out, int32_t ox, int32_t oy);
  void drawView(const FakeWindow& window, const ScrollView& view, Image& out, int32_t ox,
                int32_t oy);
  FakeWindow* findWindow(FakeWindow& node, WindowHandle handle);
  // Moves the window's view one step on, or towards its start (all the way
  // when `jump`); with the lock held.
  void moveView(WindowHandle window, bool forward, bool jump);
  uint32_t virtualNowLocked() const;

  FakeOptions options_;
  FakeWindow root_;
  FakeSurface surface_;

  std::mutex mutex_;
  std::condition_variable wake_;
  FakeCounters counters_;
  std::multimap<uint32_t, Event> script_;
  int32_t pendingCancels_ = 0;
  bool lost_ = false;
  uint32_t now_ = 0;
  bool timerOn_ = false;
  uint32_t timerInterval_ = 0;
  uint32_t timerNext_ = 0;
  int64_t tick_ = 0;
  std::unique_ptr<RecordingSurface> overlay_;  // while shown
  std::vector<RecordingSurface::Op> ops_;      // of every overlay so far
  uint32_t colorKeyRgb_ = 0;
  bool holeFresh_ = false;  // a hole was cut and the window beneath has not repainted
  int64_t realStartNs_ = 0;
};

// A host that forwards every call to `desktop`, for runScrollCapture, which
// takes ownership of its host: the test keeps the desktop and its counters.
std::unique_ptr<CaptureHost> borrow(FakeDesktop& desktop);

}  // namespace fake
}  // namespace dcap
