#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/wayland/wayland_capture_host.h"
#include "platform/wayland/wayland_choice.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_overlay_window.h"
#include "platform/x11/x11_window_tree.h"
#include "strata/core/capture_host.h"

namespace dcap {

namespace {

using Clock = std::chrono::steady_clock;

// How long createOverlay keeps asking for the keyboard when another client
// holds it (a window manager finishing a key binding, a tool's grab).
constexpr int kKeyboardGrabAttempts = 50;
constexpr auto kKeyboardGrabPause = std::chrono::milliseconds(20);

// How deep below a top-level window the walk looks for the client window
// that a window manager's frame holds.
constexpr int kClientSearchDepth = 4;

// A window counts as settled once it has drawn nothing for this long after
// it repainted: enough for a toolkit that spreads a repaint over two frames
// of a 60 Hz frame clock.
constexpr auto kRepaintSettle = std::chrono::milliseconds(25);

class X11CaptureHost : public CaptureHost {
 public:
  explicit X11CaptureHost(std::string displayName);
  ~X11CaptureHost() override;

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
  std::vector<ScrollMethod> scrollMethods() const override { return platformScrollMethods(); }
  bool sendScroll(WindowHandle window, int32_t x, int32_t y, const ScrollRequest& request) override;
  bool passInputThrough(WindowHandle window, const Rect& area) override;
  bool canPassInputThrough() const override { return true; }
  bool needsRepaintBeforeFirstFrame() const override { return true; }
  bool reportsLeftButtonUp() const override { return true; }
  RepaintWait waitForRepaint(WindowHandle window, uint32_t maxMs) override;
  void armTimer(uint32_t intervalMs) override;
  void disarmTimer() override;
  Event nextEvent() override;
  void requestCancel() override;

 private:
  const std::string displayName_;
  // A Surface that draws nothing, for calls made without an overlay.
  class NullSurface : public Surface {
   public:
    void drawPicture(const Image&) override {}
    void fillRect(int32_t, int32_t, int32_t, int32_t, uint32_t) override {}
    void clear(uint32_t) override {}
  };

  bool usable() const { return connection_ != nullptr && !lost_ && !connection_->broken(); }
  // Turns one X event into a capture event; false for events that the
  // capture does not see.
  bool translate(XEvent& ev, Event& out);
  // The window below `frame` that carries WM_STATE (the client that a
  // window manager reparented), or 0.
  Window clientOf(Window frame);
  void grabKeyboard();
  void ungrabKeys();
  // Brings the pointer back to the held pixel (barriers stop relative motion
  // only: a tablet, a warp or another client's absolute move may have
  // carried it off).
  void holdPointer(int32_t x, int32_t y);
  // One press and release of `keysym` for `window`: the overlay's keyboard
  // grab is let go, the window (or the client a frame holds) is given the
  // focus, the key is sent through XTest and the grab is taken again.
  bool pressKey(Window window, KeySym keysym);
  // Watches `window` for repaints (from now on) and forgets what it drew
  // so far.
  void watchRepaints(Window window);
  void stopWatchingRepaints();
  // Takes the repaint reports of the watched window out of the queue; true
  // when there were any.
  bool takeRepaintReports();

  std::unique_ptr<x11::Connection> connection_;
  std::unique_ptr<x11::ScreenGrabber> grabber_;
  Display* display_ = nullptr;
  Window root_ = 0;
  int cancelFd_ = -1;
  bool cancelPending_ = false;
  bool lost_ = false;

  std::unique_ptr<x11::OverlayWindow> overlay_;
  NullSurface nullSurface_;
  bool keyboardGrabbed_ = false;
  bool buttonGrabbed_ = false;
  std::vector<KeyCode> grabbedKeys_;  // manual mode: Esc and Enter, on the root window

  bool hasBarriers_ = false;
  std::vector<PointerBarrier> barriers_;
  bool confined_ = false;
  int32_t confineX_ = 0;
  int32_t confineY_ = 0;

  // Repaint reports (the Damage extension) of the window being scrolled.
  bool hasDamage_ = false;
  int damageEventBase_ = 0;
  Damage damage_ = 0;
  Window watched_ = 0;
  bool reportedEarly_ = false;  // nextEvent read a report since the last step
  Clock::time_point reportedAt_;

  bool timerArmed_ = false;
  std::chrono::milliseconds interval_{0};
  Clock::time_point deadline_;

  // Atoms that only matter when some client made them already (looked up
  // without creating them, so that the capture leaves nothing behind).
  Atom windowType_ = None;
  Atom typeDock_ = None;
  Atom typeDesktop_ = None;
  Atom wmState_ = None;
};

X11CaptureHost::X11CaptureHost(std::string displayName) : displayName_(std::move(displayName)) {
  cancelFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

X11CaptureHost::~X11CaptureHost() {
  stopWatchingRepaints();
  destroyOverlay();
  ungrabKeys();
  grabber_.reset();
  connection_.reset();
  if (cancelFd_ >= 0) close(cancelFd_);
}

bool X11CaptureHost::connect(std::string& error) {
  if (cancelFd_ < 0) {
    error = "no event descriptor for the capture's loop";
    return false;
  }
  connection_ = x11::Connection::open(displayName_, error);
  if (!connection_) return false;
  display_ = connection_->display();
  root_ = connection_->root();
  grabber_.reset(new x11::ScreenGrabber(*connection_));

  char names[][32] = {"_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK",
                      "_NET_WM_WINDOW_TYPE_DESKTOP", "WM_STATE"};
  char* list[] = {names[0], names[1], names[2], names[3]};
  Atom atoms[4] = {None, None, None, None};
  XInternAtoms(display_, list, 4, True, atoms);
  windowType_ = atoms[0];
  typeDock_ = atoms[1];
  typeDesktop_ = atoms[2];
  wmState_ = atoms[3];

  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  hasBarriers_ = XFixesQueryExtension(display_, &eventBase, &errorBase) &&
                 XFixesQueryVersion(display_, &major, &minor) && major >= 5;
  int damageError = 0;
  int damageMajor = 0;
  int damageMinor = 0;
  hasDamage_ = XDamageQueryExtension(display_, &damageEventBase_, &damageError) &&
               XDamageQueryVersion(display_, &damageMajor, &damageMinor) && damageMajor >= 1;
  // Without XTEST the picked window cannot be scrolled; the capture still
  // runs and ends with its first frame.
  return true;
}

Size X11CaptureHost::virtualScreenSize() {
  if (!usable()) return Size{};
  return connection_->screenSize();
}

bool X11CaptureHost::grabRect(int32_t x, int32_t y, int32_t width, int32_t height, Image& out) {
  if (width <= 0 || height <= 0) return false;
  out = Image(width, height);
  if (!usable()) return false;
  return grabber_->grab(x, y, width, height, out.pixels.data(), out.stride());
}

// The accepted windows of the tree, level by level: each level's children
// lists, then their attributes, geometry, class and window type, each in one
// batch of requests for the whole level (and, for the top level, the
// clients that frames hold and their types). Windows that vanish meanwhile
// have no replies and are skipped.
DesktopWindow X11CaptureHost::windowTree() {
  DesktopWindow top;
  if (!usable()) return top;
  const Size screen = connection_->screenSize();
  top.handle = root_;
  top.rect = Rect{0, 0, screen.width, screen.height};
  xcb_connection_t* c = XGetXCBConnection(display_);
  const xcb_window_t overlay = overlay_ ? static_cast<xcb_window_t>(overlay_->window()) : 0;
  const bool typesMatter = windowType_ != None && (typeDock_ != None || typeDesktop_ != None);
  const xcb_atom_t typeAtom =
      typesMatter ? static_cast<xcb_atom_t>(windowType_) : xcb_atom_t{XCB_ATOM_NONE};
  auto skippedType = [&](xcb_atom_t type) {
    return type != XCB_ATOM_NONE && (type == typeDock_ || type == typeDesktop_);
  };
  // The nodes whose children are read next, with their inside origins.
  struct Parent {
    DesktopWindow* node;
    int32_t x, y;
  };
  std::vector<Parent> parents{{&top, 0, 0}};
  bool topLevel = true;
  while (!parents.empty() && !connection_->broken()) {
    std::vector<xcb_window_t> ids;
    ids.reserve(parents.size());
    for (const Parent& p : parents) ids.push_back(static_cast<xcb_window_t>(p.node->handle));
    const auto children = x11::childrenOf(c, ids);
    // Top of the Z order first, as the nodes list them.
    struct Asked {
      size_t parent;
      x11::WindowAsk ask;
    };
    std::vector<Asked> asks;
    for (size_t i = 0; i < parents.size(); ++i) {
      for (size_t k = children[i].size(); k-- > 0;) {
        if (children[i][k] == overlay) continue;
        asks.push_back({i, x11::askWindow(c, children[i][k], true, typeAtom)});
      }
    }
    std::vector<x11::TreeWindow> seen(asks.size());
    std::vector<bool> accepted(asks.size(), false);
    for (size_t k = 0; k < asks.size(); ++k) {
      const Parent& p = parents[asks[k].parent];
      x11::TreeWindow& w = seen[k];
      accepted[k] = x11::takeWindow(c, asks[k].ask, p.x, p.y, w) && w.inputOutput && w.viewable &&
                    w.rect.width() > 2 * w.border && w.rect.height() > 2 * w.border &&
                    // Taskbars, panels and the desktop's own window are no
                    // capture targets.
                    !skippedType(w.type);
    }
    if (topLevel && typesMatter) {
      // A frame whose client is a panel or the desktop goes too.
      std::vector<size_t> which;
      std::vector<xcb_window_t> frames;
      for (size_t k = 0; k < asks.size(); ++k) {
        if (!accepted[k]) continue;
        which.push_back(k);
        frames.push_back(seen[k].id);
      }
      const auto clients = x11::clientsByWmState(c, static_cast<xcb_atom_t>(wmState_), frames,
                                                 kClientSearchDepth + 1);
      std::vector<std::pair<size_t, xcb_get_property_cookie_t>> types;
      for (size_t j = 0; j < which.size(); ++j) {
        if (clients[j] == 0) continue;
        types.emplace_back(which[j],
                           xcb_get_property(c, 0, clients[j], typeAtom, XCB_ATOM_ATOM, 0, 16));
      }
      for (auto& [k, cookie] : types) {
        auto reply = x11::propertyReply(c, cookie);
        if (reply && reply->type == XCB_ATOM_ATOM && reply->format == 32 &&
            xcb_get_property_value_length(reply.reply) >= 4 &&
            skippedType(*static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.reply)))) {
          accepted[k] = false;
        }
      }
    }
    // Each parent's accepted children, then the next level below them.
    for (size_t k = 0; k < asks.size(); ++k) {
      if (!accepted[k]) continue;
      DesktopWindow node;
      node.handle = seen[k].id;
      node.rect = seen[k].rect;
      node.className = std::move(seen[k].className);
      parents[asks[k].parent].node->children.push_back(std::move(node));
    }
    std::vector<Parent> next;
    size_t k = 0;
    for (const Parent& p : parents) {
      for (DesktopWindow& child : p.node->children) {
        while (k < asks.size() && !accepted[k]) ++k;
        next.push_back({&child, seen[k].insideX(), seen[k].insideY()});
        ++k;
      }
    }
    parents = std::move(next);
    topLevel = false;
  }
  return top;
}

void X11CaptureHost::grabKeyboard() {
  for (int attempt = 0; attempt < kKeyboardGrabAttempts; ++attempt) {
    if (XGrabKeyboard(display_, overlay_->window(), False, GrabModeAsync, GrabModeAsync,
                      CurrentTime) == GrabSuccess) {
      keyboardGrabbed_ = true;
      return;
    }
    std::this_thread::sleep_for(kKeyboardGrabPause);
  }
}

bool X11CaptureHost::createOverlay(Size size, uint32_t colorKeyRgb) {
  if (!usable() || overlay_) return false;
  std::string error;
  overlay_ = x11::OverlayWindow::create(*connection_, size, colorKeyRgb, error);
  if (!overlay_) return false;
  grabKeyboard();
  {
    // The right button ends the capture wherever it is released, also over
    // the transparent area. Another client's grab of it makes this fail;
    // the capture then goes on without it.
    x11::ErrorTrap trap(*connection_);
    XGrabButton(display_, Button3, AnyModifier, root_, False, ButtonPressMask | ButtonReleaseMask,
                GrabModeAsync, GrabModeAsync, None, None);
    buttonGrabbed_ = trap.errorCode() == 0;
  }
  // Windows that appear or restack above the overlay are noticed here, and
  // the overlay is raised again.
  XSelectInput(display_, root_, SubstructureNotifyMask);
  XSync(display_, False);
  return true;
}

Surface& X11CaptureHost::overlaySurface() {
  if (overlay_) return *overlay_;
  return nullSurface_;
}

void X11CaptureHost::destroyOverlay() {
  timerArmed_ = false;
  stopWatchingRepaints();
  releasePointer();
  ungrabKeys();
  if (!overlay_) return;
  if (usable()) {
    if (keyboardGrabbed_) XUngrabKeyboard(display_, CurrentTime);
    if (buttonGrabbed_) XUngrabButton(display_, Button3, AnyModifier, root_);
    XSelectInput(display_, root_, NoEventMask);
  } else {
    overlay_->abandon();
  }
  keyboardGrabbed_ = false;
  buttonGrabbed_ = false;
  overlay_.reset();  // the window, its pixmaps and GC; syncs
}

void X11CaptureHost::confinePointer(int32_t x, int32_t y) {
  releasePointer();
  if (!usable()) return;
  confined_ = true;
  confineX_ = x;
  confineY_ = y;
  if (!hasBarriers_) return;
  // Lines across the whole screen on both sides of the pixel: short
  // barriers let diagonal relative motion slip past their ends.
  const Size s = connection_->screenSize();
  const int lines[4][4] = {{x, 0, x, s.height},
                           {x + 1, 0, x + 1, s.height},
                           {0, y, s.width, y},
                           {0, y + 1, s.width, y + 1}};
  x11::ErrorTrap trap(*connection_);
  for (const auto& l : lines) {
    barriers_.push_back(
        XFixesCreatePointerBarrier(display_, root_, l[0], l[1], l[2], l[3], 0, 0, nullptr));
  }
  if (trap.errorCode() != 0) {
    // A refused barrier leaves the others useless: drop them all and rely on
    // the warp before each scroll step.
    for (const PointerBarrier b : barriers_) XFixesDestroyPointerBarrier(display_, b);
    trap.errorCode();
    barriers_.clear();
  }
}

void X11CaptureHost::releasePointer() {
  confined_ = false;
  if (barriers_.empty()) return;
  if (usable()) {
    x11::ErrorTrap trap(*connection_);
    for (const PointerBarrier b : barriers_) XFixesDestroyPointerBarrier(display_, b);
    trap.errorCode();
  }
  barriers_.clear();
}

void X11CaptureHost::watchRepaints(Window window) {
  if (!usable() || !hasDamage_) return;
  x11::ErrorTrap trap(*connection_);  // a window that is gone: no reports
  if (watched_ != window) {
    stopWatchingRepaints();
    // One report each time the window's damage turns from empty to not
    // empty; subtracting it arms the next one. Drawing into the window's
    // children counts as drawing into it.
    damage_ = XDamageCreate(display_, window, XDamageReportNonEmpty);
    watched_ = window;
  }
  XDamageSubtract(display_, damage_, None, None);
  takeRepaintReports();
  reportedEarly_ = false;
}

void X11CaptureHost::stopWatchingRepaints() {
  if (damage_ != 0 && usable()) {
    x11::ErrorTrap trap(*connection_);
    XDamageDestroy(display_, damage_);
  }
  damage_ = 0;
  watched_ = 0;
}

bool X11CaptureHost::takeRepaintReports() {
  struct Match {
    int type;
    Damage damage;
  } match{damageEventBase_ + XDamageNotify, damage_};
  auto isReport = [](Display*, XEvent* ev, XPointer arg) -> Bool {
    const auto* m = reinterpret_cast<const Match*>(arg);
    return ev->type == m->type && reinterpret_cast<XDamageNotifyEvent*>(ev)->damage == m->damage;
  };
  bool any = false;
  XEvent ev;
  while (XCheckIfEvent(display_, &ev, isReport, reinterpret_cast<XPointer>(&match))) any = true;
  return any;
}

CaptureHost::RepaintWait X11CaptureHost::waitForRepaint(WindowHandle window, uint32_t maxMs) {
  if (!usable() || damage_ == 0 || watched_ != static_cast<Window>(window)) {
    return CaptureHost::waitForRepaint(window, maxMs);
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(maxMs);
  // A report that nextEvent read on its way to this step's tick counts.
  bool seen = reportedEarly_;
  Clock::time_point last = reportedAt_;
  reportedEarly_ = false;
  for (;;) {
    // Other events stay queued for nextEvent.
    if (takeRepaintReports()) {
      seen = true;
      last = Clock::now();
      x11::ErrorTrap trap(*connection_);
      XDamageSubtract(display_, damage_, None, None);  // report the next drawing too
      XFlush(display_);
    }
    if (!usable()) return RepaintWait::Quiet;
    const Clock::time_point now = Clock::now();
    if (seen && now - last >= kRepaintSettle) return RepaintWait::Settled;
    if (now >= deadline) return seen ? RepaintWait::Settled : RepaintWait::Quiet;
    const Clock::time_point wake = seen ? std::min(deadline, last + kRepaintSettle) : deadline;
    const auto wait = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1);
    pollfd fd = {ConnectionNumber(display_), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(wait)) < 0 && errno != EINTR) return RepaintWait::Quiet;
    if ((fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      lost_ = true;
      return RepaintWait::Quiet;
    }
  }
}

void X11CaptureHost::holdPointer(int32_t x, int32_t y) {
  const int32_t px = confined_ ? confineX_ : x;
  const int32_t py = confined_ ? confineY_ : y;
  XTestFakeMotionEvent(display_, connection_->screen(), px, py, CurrentTime);
}

void X11CaptureHost::scrollStep(WindowHandle window, int32_t x, int32_t y) {
  sendScroll(window, x, y, ScrollRequest{});
}

Window X11CaptureHost::clientOf(Window frame) {
  return x11::clientsByWmState(XGetXCBConnection(display_), static_cast<xcb_atom_t>(wmState_),
                               {static_cast<xcb_window_t>(frame)}, kClientSearchDepth + 1)[0];
}

bool X11CaptureHost::pressKey(Window window, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(display_, keysym);
  if (code == 0) return false;
  {
    x11::ErrorTrap trap(*connection_);  // a window that is gone takes no focus
    const Window client = clientOf(window);
    if (keyboardGrabbed_) XUngrabKeyboard(display_, CurrentTime);
    XSetInputFocus(display_, client != 0 ? client : window, RevertToPointerRoot, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    // The server has taken the key events before it sees the grab again.
    XSync(display_, False);
  }
  if (keyboardGrabbed_ && overlay_) {
    keyboardGrabbed_ = XGrabKeyboard(display_, overlay_->window(), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime) == GrabSuccess;
  }
  XFlush(display_);
  return true;
}

bool X11CaptureHost::sendScroll(WindowHandle window, int32_t x, int32_t y,
                                const ScrollRequest& request) {
  if (!usable()) return false;
  const bool forward = request.move == ScrollMove::Forward;
  const bool right = request.direction == ScrollDirection::Right;
  switch (request.method) {
    case ScrollMethod::Wheel: {
      // What the window draws from here on is the answer to this step.
      watchRepaints(static_cast<Window>(window));
      // Button 5 scrolls down, 4 up; 7 scrolls right, 6 left.
      const unsigned int button = right ? (forward ? 7 : 6) : (forward ? Button5 : Button4);
      holdPointer(x, y);
      XTestFakeButtonEvent(display_, button, True, CurrentTime);
      XTestFakeButtonEvent(display_, button, False, CurrentTime);
      XFlush(display_);
      return true;
    }
    case ScrollMethod::Keys: {
      watchRepaints(static_cast<Window>(window));
      holdPointer(x, y);
      const KeySym key = !forward ? XK_Home : right ? XK_Right : XK_Next;
      return pressKey(static_cast<Window>(window), key);
    }
    case ScrollMethod::Message:
    case ScrollMethod::Auto:
      break;
  }
  return false;
}

bool X11CaptureHost::passInputThrough(WindowHandle window, const Rect& /*area*/) {
  // The hole is cut out of the overlay's input shape as well as its
  // picture, so the pointer (wheel, clicks, the scroll bar) reaches the
  // window already. Keys go to the window through the focus; Esc and Enter
  // are kept by passive grabs on the root window, which take them whatever
  // has the focus.
  if (!usable() || (overlay_ && !overlay_->inputPassesHoles())) return false;
  {
    x11::ErrorTrap trap(*connection_);  // a window that is gone takes no focus
    if (keyboardGrabbed_) XUngrabKeyboard(display_, CurrentTime);
    keyboardGrabbed_ = false;
    // The right button belongs to the window too (a context menu).
    if (buttonGrabbed_) XUngrabButton(display_, Button3, AnyModifier, root_);
    buttonGrabbed_ = false;
    const Window client = clientOf(static_cast<Window>(window));
    XSetInputFocus(display_, client != 0 ? client : static_cast<Window>(window),
                   RevertToPointerRoot, CurrentTime);
    trap.errorCode();
  }
  x11::ErrorTrap trap(*connection_);
  for (const KeySym sym : {XK_Escape, XK_Return, XK_KP_Enter}) {
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) continue;
    XGrabKey(display_, code, AnyModifier, root_, False, GrabModeAsync, GrabModeAsync);
    grabbedKeys_.push_back(code);
  }
  XSync(display_, False);
  if (trap.errorCode() != 0) {
    // Another client holds one of the keys: without Esc and Enter the user
    // could not end the capture.
    ungrabKeys();
    return false;
  }
  return true;
}

void X11CaptureHost::ungrabKeys() {
  if (grabbedKeys_.empty()) return;
  if (usable()) {
    x11::ErrorTrap trap(*connection_);
    for (const KeyCode code : grabbedKeys_) XUngrabKey(display_, code, AnyModifier, root_);
    XSync(display_, False);
    trap.errorCode();
  }
  grabbedKeys_.clear();
}

void X11CaptureHost::armTimer(uint32_t intervalMs) {
  interval_ = std::chrono::milliseconds(std::max<uint32_t>(intervalMs, 1));
  deadline_ = Clock::now() + interval_;
  timerArmed_ = true;
}

void X11CaptureHost::disarmTimer() { timerArmed_ = false; }

bool X11CaptureHost::translate(XEvent& ev, Event& out) {
  const Window overlay = overlay_ ? overlay_->window() : 0;
  if (damage_ != 0 && ev.type == damageEventBase_ + XDamageNotify &&
      reinterpret_cast<XDamageNotifyEvent*>(&ev)->damage == damage_) {
    // A window that repaints within a millisecond reports before the
    // step's tick: kept for waitForRepaint, and the next drawing armed.
    reportedEarly_ = true;
    reportedAt_ = Clock::now();
    x11::ErrorTrap trap(*connection_);
    XDamageSubtract(display_, damage_, None, None);
    return false;
  }
  switch (ev.type) {
    case Expose:
      if (ev.xexpose.window != overlay || ev.xexpose.count != 0) return false;
      out = Event{EventType::Paint};
      return true;
    case KeyPress: {
      out = Event{EventType::Key};
      const KeySym sym = XLookupKeysym(&ev.xkey, 0);
      out.escape = sym == XK_Escape;
      out.enter = sym == XK_Return || sym == XK_KP_Enter;
      return true;
    }
    case MotionNotify: {
      // Only the latest position counts: skip moves already queued behind.
      XEvent next;
      while (XEventsQueued(display_, QueuedAlready) > 0) {
        XPeekEvent(display_, &next);
        if (next.type != MotionNotify) break;
        XNextEvent(display_, &ev);
      }
      out = Event{EventType::MouseMove, ev.xmotion.x_root, ev.xmotion.y_root};
      return true;
    }
    case ButtonPress:
      if (ev.xbutton.button != Button1) return false;
      out = Event{EventType::LeftButtonDown, ev.xbutton.x_root, ev.xbutton.y_root};
      return true;
    case ButtonRelease:
      if (ev.xbutton.button == Button1) {
        out = Event{EventType::LeftButtonUp, ev.xbutton.x_root, ev.xbutton.y_root};
        return true;
      }
      if (ev.xbutton.button != Button3) return false;
      out = Event{EventType::RightButtonUp, ev.xbutton.x_root, ev.xbutton.y_root};
      return true;
    case MapNotify:
      if (overlay_ && ev.xmap.event == root_ && ev.xmap.window != overlay) overlay_->raise();
      return false;
    case ConfigureNotify:
      if (overlay_ && ev.xconfigure.event == root_ && ev.xconfigure.window != overlay) {
        overlay_->raise();
      }
      return false;
    default:
      return false;
  }
}

Event X11CaptureHost::nextEvent() {
  for (;;) {
    if (!usable()) {
      lost_ = true;
      return Event{EventType::Lost};
    }
    if (cancelPending_) {
      cancelPending_ = false;
      return Event{EventType::CancelRequest};
    }
    // Events may already wait in Xlib's queue, where poll cannot see them.
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      Event out;
      if (translate(ev, out)) return out;
    }
    if (connection_->broken()) continue;
    const Clock::time_point now = Clock::now();
    if (timerArmed_ && now >= deadline_) {
      deadline_ += interval_;
      if (deadline_ <= now) deadline_ = now + interval_;  // a late tick does not bunch up
      return Event{EventType::Timer};
    }
    int timeoutMs = -1;
    if (timerArmed_) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
      timeoutMs = static_cast<int>(wait.count()) + 1;  // wake after, not before, the deadline
    }
    XFlush(display_);
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      lost_ = true;
      continue;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      if (read(cancelFd_, &count, sizeof count) == sizeof count && count > 0) cancelPending_ = true;
    }
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) lost_ = true;
    // POLLIN: XPending at the top reads it (and notices a closed connection).
  }
}

void X11CaptureHost::requestCancel() {
  if (cancelFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(cancelFd_, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

}  // namespace

std::unique_ptr<CaptureHost> makeCaptureHost(const std::string& desktopName) {
  if (wayland::isWaylandDesktop(desktopName)) return wayland::makeCaptureHost(desktopName);
  return std::make_unique<X11CaptureHost>(desktopName);
}

std::vector<ScrollMethod> platformScrollMethods() {
  return {ScrollMethod::Wheel, ScrollMethod::Keys};
}

}  // namespace dcap
