// The scrolling capture on wlroots compositors.
//
// The overlay is one zwlr_layer_shell_v1 surface per output, on the overlay
// layer with exclusive keyboard focus, all of them showing parts of one
// canvas (a memfd of ARGB pixels as large as the virtual screen: each
// output's wl_buffer is its rectangle of it). Pixels in the colour key are
// transparent, and their rectangles are cut out of the surfaces' input
// region, so the picked window shows through the hole and the pointer
// reaches it there. Scroll steps are wheel notches of a virtual pointer
// (zwlr_virtual_pointer_v1); frames are screen copies of the picked
// rectangle. The frozen desktop is grabbed before the overlay maps: the
// compositor's screen copies include it.
//
// On GNOME (no wlroots protocols) a region given from script is captured:
// frames from mutter's screen cast (cut from the whole screen), steps as
// wheel notches through mutter's remote-desktop service, the pointer held
// at the region's centre. GNOME gives no window list and no layer shell, so
// there is no overlay to pick on: an interactive capture ends as
// unsupported there, as every capture does on KDE and on compositors with
// neither.

#include "platform/wayland/wayland_capture_host.h"

#include <linux/input-event-codes.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <deque>

#include "platform/wayland/wayland_session.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace dcap {
namespace wayland {
namespace {

using Clock = std::chrono::steady_clock;

// The wheel notch as wlroots' own pointers send it: 15 units, one step.
constexpr double kNotchValue = 15.0;

uint32_t nowMs() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

class WaylandCaptureHost;

// A window counts as settled once the screen has shown no new damage for
// this long after it repainted: enough for a toolkit that spreads a repaint
// over two frames of a 60 Hz frame clock.
constexpr auto kRepaintSettle = std::chrono::milliseconds(25);

// The overlay's pixels: the whole virtual screen, 0xAARRGGBB words
// (premultiplied; only 0 and 255 alphas are stored).
class Canvas final : public Surface {
 public:
  void attach(uint8_t* data, Size size) {
    data_ = reinterpret_cast<uint32_t*>(data);
    size_ = size;
  }
  void drawPicture(const Image& picture) override {
    const int32_t w = std::min(picture.width, size_.width);
    const int32_t h = std::min(picture.height, size_.height);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* s = picture.row(y);
      uint32_t* d = row(y);
      for (int32_t x = 0; x < w; ++x, s += 4) {
        d[x] = 0xFF000000u | (uint32_t{s[0]} << 16) | (uint32_t{s[1]} << 8) | s[2];
      }
    }
    holes_.clear();
    dirty_ = true;
  }
  void fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb) override {
    const Rect r = clip(Rect{x, y, x + width, y + height});
    if (r.width() <= 0 || r.height() <= 0) return;
    const bool key = (argb & 0x00FFFFFFu) == keyRgb_ && (argb >> 24) == 0xFF;
    const uint32_t a = argb >> 24;
    for (int32_t yy = r.top; yy < r.bottom; ++yy) {
      uint32_t* d = row(yy);
      for (int32_t xx = r.left; xx < r.right; ++xx) {
        if (key) {
          d[xx] = 0;
        } else if (a == 0xFF) {
          d[xx] = argb;
        } else if (a != 0) {
          d[xx] = blend(d[xx], argb, a);
        }
      }
    }
    if (key) holes_.push_back(r);
    dirty_ = true;
  }
  void clear(uint32_t argb) override {
    fillRect(0, 0, size_.width, size_.height, argb | 0xFF000000u);
    holes_.clear();
  }

  void setKey(uint32_t rgb) { keyRgb_ = rgb; }
  bool dirty() const { return dirty_; }
  void clean() { dirty_ = false; }
  const std::vector<Rect>& holes() const { return holes_; }

 private:
  uint32_t* row(int32_t y) { return data_ + static_cast<size_t>(y) * size_.width; }
  Rect clip(Rect r) const {
    return Rect{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, size_.width),
                std::min(r.bottom, size_.height)};
  }
  static uint32_t blend(uint32_t under, uint32_t over, uint32_t a) {
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
      const uint32_t u = (under >> shift) & 0xFF, o = (over >> shift) & 0xFF;
      out |= ((o * a + u * (255 - a) + 127) / 255) << shift;
    }
    return out;
  }

  uint32_t* data_ = nullptr;
  Size size_;
  uint32_t keyRgb_ = 0;
  bool dirty_ = false;
  std::vector<Rect> holes_;
};

// One output's layer surface.
struct OverlaySurface {
  WaylandCaptureHost* host = nullptr;
  Rect place;  // in the virtual screen
  int32_t scale = 1;
  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  wl_buffer* buffer = nullptr;
  bool configured = false;
  bool closed = false;

  ~OverlaySurface() {
    if (buffer) wl_buffer_destroy(buffer);
    if (layer) zwlr_layer_surface_v1_destroy(layer);
    if (surface) wl_surface_destroy(surface);
  }
};

class WaylandCaptureHost final : public CaptureHost {
 public:
  explicit WaylandCaptureHost(std::string desktopName) : desktopName_(std::move(desktopName)) {
    cancelFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  }
  ~WaylandCaptureHost() override {
    destroyOverlay();
    input_.reset();
    if (pointer_) wl_pointer_release(pointer_);
    if (keyboard_) wl_keyboard_release(keyboard_);
    if (vpointer_) zwlr_virtual_pointer_v1_destroy(vpointer_);
    if (vpointerManager_) zwlr_virtual_pointer_manager_v1_destroy(vpointerManager_);
    if (layerShell_) zwlr_layer_shell_v1_destroy(layerShell_);
    if (seat_) wl_seat_release(seat_);
    if (compositor_) wl_compositor_destroy(compositor_);
    session_.reset();
    if (cancelFd_ >= 0) close(cancelFd_);
    if (timerFd_ >= 0) close(timerFd_);
  }

  bool connect(std::string& error) override {
    Target target;
    parseDesktopName(desktopName_, target);
    if (!target.error.empty()) {
      error = fail(target.error);
      return false;
    }
    if (!loadClientLibrary(error)) {
      error = fail(error);
      return false;
    }
    if (cancelFd_ < 0 || timerFd_ < 0) {
      error = "no event descriptors left";
      return false;
    }
    session_ = Session::open(target, error);
    if (!session_ || !session_->refresh()) return false;
    std::string missing = session_->missingCapturePath();
    if (missing.empty() && session_->usesService()) return connectService(error);
    if (!missing.empty()) {
      unsupported_ = true;
      error = fail(missing);
      return false;
    }
    std::vector<std::string> absent;
    compositor_ = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4, absent));
    layerShell_ =
        static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 3, absent));
    vpointerManager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
        bind(&zwlr_virtual_pointer_manager_v1_interface, 1, absent));
    seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 5, absent));
    if (!absent.empty()) {
      unsupported_ = true;
      std::string list;
      for (const auto& a : absent) list += (list.empty() ? "" : ", ") + a;
      error = fail("the Wayland compositor " + session_->compositorName() +
                   " lacks what the scrolling capture needs: " + list);
      return false;
    }
    wl_seat_add_listener(seat_, &kSeatListener, this);
    vpointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(vpointerManager_, seat_);
    if (wl_display_roundtrip(session_->display()) < 0) {
      error = fail("lost the connection to the Wayland compositor");
      return false;
    }
    session_->layout(screen_);
    return true;
  }
  bool unsupported() const override { return unsupported_; }

  Size virtualScreenSize() override { return screen_; }

  bool grabRect(int32_t x, int32_t y, int32_t width, int32_t height, Image& out) override {
    if (!usable()) return false;
    if (input_) return serviceGrabRect(Rect{x, y, x + width, y + height}, out);
    present();
    if (capturing_ && !parked_) {
      parkPointer();
      // Starts the compositor's damage record for this client (the hole
      // itself is fresh damage, so this returns at the next frame).
      if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(session_->screencopy())) >= 2) {
        damagedCopy(Clock::now() + std::chrono::milliseconds(100));
      }
    }
    std::string error;
    return session_->grabRect(Rect{x, y, x + width, y + height}, out, error);
  }

  DesktopWindow windowTree() override {
    DesktopWindow root;
    root.rect = Rect{0, 0, screen_.width, screen_.height};
    if (!usable()) return root;
    if (input_) {
      // No window list: a region scrolls whatever is under its centre,
      // which the screen as one window stands for.
      DesktopWindow screen;
      screen.handle = 1;
      screen.rect = root.rect;
      root.children.push_back(std::move(screen));
      return root;
    }
    std::vector<DesktopWindow> windows;
    Rect primary;
    listWindows(*session_, windows, primary);
    WindowHandle handle = 1;
    for (auto& w : windows) {
      if (!w.visible) continue;
      DesktopWindow n;
      n.handle = handle++;
      n.className = w.className;
      n.rect = w.rect;
      root.children.push_back(std::move(n));
    }
    return root;
  }

  bool createOverlay(Size size, uint32_t colorKeyRgb) override {
    if (!usable()) return false;
    if (input_) {
      // No layer shell to show the frozen desktop on.
      unsupported_ = true;
      return false;
    }
    // One row more than the canvas: wl_shm wants room for a whole stride
    // after the offset of a buffer that starts right of column 0.
    const size_t bytes = static_cast<size_t>(size.width) * (size.height + 1) * 4;
    canvasMemory_ = ShmBlockPool::instance().acquire(bytes, canvasFd_);
    if (canvasMemory_ == nullptr) return false;
    canvas_.attach(canvasMemory_, size);
    canvas_.setKey(colorKeyRgb);
    canvasSize_ = size;
    Size layoutSize;
    const std::vector<Rect> places = session_->layout(layoutSize);
    const auto& outputs = session_->outputList();
    for (size_t i = 0; i < outputs.size(); ++i) {
      auto o = std::make_unique<OverlaySurface>();
      o->host = this;
      o->place = places[i];
      o->scale = std::max(outputs[i]->scale, 1);
      o->surface = wl_compositor_create_surface(compositor_);
      o->layer = zwlr_layer_shell_v1_get_layer_surface(layerShell_, o->surface, outputs[i]->output,
                                                       ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                       "dcap-scrolling-capture");
      zwlr_layer_surface_v1_add_listener(o->layer, &kLayerListener, o.get());
      zwlr_layer_surface_v1_set_anchor(
          o->layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                        ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
      zwlr_layer_surface_v1_set_exclusive_zone(o->layer, -1);
      zwlr_layer_surface_v1_set_keyboard_interactivity(
          o->layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE);
      wl_surface_set_buffer_scale(o->surface, o->scale);
      wl_surface_commit(o->surface);
      overlays_.push_back(std::move(o));
    }
    const bool configured = session_->dispatchUntil([&] {
      for (auto& o : overlays_) {
        if (!o->configured && !o->closed) return false;
      }
      return true;
    });
    if (!configured) {
      destroyOverlay();
      return false;
    }
    const size_t stride = static_cast<size_t>(size.width) * 4;
    wl_shm_pool* pool = wl_shm_create_pool(session_->shm(), canvasFd_, static_cast<int32_t>(bytes));
    for (auto& o : overlays_) {
      const Rect p{o->place.left, o->place.top, std::min(o->place.right, size.width),
                   std::min(o->place.bottom, size.height)};
      if (p.width() <= 0 || p.height() <= 0) continue;
      o->buffer = wl_shm_pool_create_buffer(
          pool, static_cast<int32_t>(p.top * stride + static_cast<size_t>(p.left) * 4), p.width(),
          p.height(), static_cast<int32_t>(stride), WL_SHM_FORMAT_ARGB8888);
    }
    wl_shm_pool_destroy(pool);
    canvas_.clear(0xFFFFFFFF);
    present();
    return wl_display_roundtrip(session_->display()) >= 0;
  }

  Surface& overlaySurface() override { return canvas_; }

  void destroyOverlay() override {
    overlays_.clear();
    if (canvasMemory_ != nullptr) {
      ShmBlockPool::instance().release(canvasMemory_);
      canvasMemory_ = nullptr;
    }
    if (session_ && !session_->broken()) wl_display_roundtrip(session_->display());
  }

  // The pointer waits over the overlay next to the hole, where the overlay
  // hides it: compositors that draw the cursor into the screen (software
  // cursors) would otherwise put it into every frame. Each step takes it
  // into the hole and back.
  void confinePointer(int32_t x, int32_t y) override {
    // The service's pointer device is made with the first event: it is
    // there, on the region, before the first step.
    if (input_ && usable()) input_->movePointer(x, y);
    capturing_ = true;
    parked_ = false;  // parked before the next grab, once the hole is cut
  }
  void releasePointer() override { capturing_ = false; }

  void scrollStep(WindowHandle, int32_t x, int32_t y) override {
    if (!usable()) return;
    if (input_) {
      // The pointer stays on the region: the screen cast leaves it out.
      if (!input_->movePointer(x, y) || !input_->wheel(1)) lostSeen_ = true;
      return;
    }
    if (vpointer_ == nullptr) return;
    present();
    // Onto the window (through the hole), then one notch down. No axis_stop
    // in the same frame: wlroots drops the frame's delta on it.
    movePointer(x, y);
    const uint32_t t = nowMs();
    zwlr_virtual_pointer_v1_axis_source(vpointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_axis_discrete(vpointer_, t, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                          wl_fixed_from_double(kNotchValue), 1);
    zwlr_virtual_pointer_v1_frame(vpointer_);
    parkPointer();
  }

  bool needsRepaintBeforeFirstFrame() const override { return true; }

  // Repaints as the compositor's frame damage shows them (screen copies
  // that complete only once the screen was damaged).
  RepaintWait waitForRepaint(WindowHandle window, uint32_t maxMs) override {
    if (!usable() || canvas_.holes().empty() ||
        wl_proxy_get_version(reinterpret_cast<wl_proxy*>(session_->screencopy())) < 2) {
      return CaptureHost::waitForRepaint(window, maxMs);
    }
    present();
    const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    if (!damagedCopy(deadline)) return RepaintWait::Quiet;
    while (Clock::now() < deadline) {
      if (!damagedCopy(std::min(deadline, Clock::now() + kRepaintSettle))) break;
    }
    return RepaintWait::Settled;
  }

  void armTimer(uint32_t intervalMs) override {
    itimerspec timer{};
    timer.it_interval.tv_sec = intervalMs / 1000;
    timer.it_interval.tv_nsec = static_cast<long>(intervalMs % 1000) * 1000000L;
    timer.it_value = timer.it_interval;
    if (intervalMs == 0) timer.it_value.tv_nsec = 1;
    timerfd_settime(timerFd_, 0, &timer, nullptr);
  }
  void disarmTimer() override {
    itimerspec timer{};
    timerfd_settime(timerFd_, 0, &timer, nullptr);
    uint64_t n;
    while (read(timerFd_, &n, sizeof n) > 0) {
    }
  }

  Event nextEvent() override {
    for (;;) {
      if (!events_.empty()) {
        const Event e = events_.front();
        events_.pop_front();
        return e;
      }
      if (!usable()) return Event{EventType::Lost};
      present();
      wl_display* d = session_->display();
      if (wl_display_dispatch_pending(d) < 0) return lost();
      if (!events_.empty()) continue;
      while (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0) return lost();
      }
      if (wl_display_flush(d) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(d);
        return lost();
      }
      pollfd fds[3] = {
          {wl_display_get_fd(d), POLLIN, 0}, {timerFd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
      const int r = poll(fds, 3, -1);
      if (r < 0) {
        wl_display_cancel_read(d);
        if (errno == EINTR) continue;
        return lost();
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (wl_display_read_events(d) < 0) return lost();
      } else {
        wl_display_cancel_read(d);
      }
      if (wl_display_dispatch_pending(d) < 0) return lost();
      uint64_t n;
      if ((fds[2].revents & POLLIN) && read(cancelFd_, &n, sizeof n) > 0) {
        events_.push_back(Event{EventType::CancelRequest});
      }
      if ((fds[1].revents & POLLIN) && read(timerFd_, &n, sizeof n) > 0) {
        events_.push_back(Event{EventType::Timer});
      }
    }
  }

  void requestCancel() override {
    const uint64_t one = 1;
    if (write(cancelFd_, &one, sizeof one) < 0) {
      // The counter is full: a cancel is pending already.
    }
  }

  // Called from the listeners.
  void pushEvent(Event e) { events_.push_back(e); }
  void pointerAt(wl_surface* surface, wl_fixed_t sx, wl_fixed_t sy) {
    for (auto& o : overlays_) {
      if (o->surface == surface) {
        pointerSurface_ = o.get();
        break;
      }
    }
    if (pointerSurface_ == nullptr) return;
    pointerX_ = pointerSurface_->place.left + wl_fixed_to_int(sx) * pointerSurface_->scale;
    pointerY_ = pointerSurface_->place.top + wl_fixed_to_int(sy) * pointerSurface_->scale;
    pushEvent(Event{EventType::MouseMove, pointerX_, pointerY_});
  }
  void pointerEnter(uint32_t serial, wl_surface* surface, wl_fixed_t sx, wl_fixed_t sy) {
    enterSerial_ = serial;
    if (capturing_) hideCursor();
    pointerSurface_ = nullptr;
    pointerAt(surface, sx, sy);
  }
  void pointerLeave() { pointerSurface_ = nullptr; }
  void pointerMotion(wl_fixed_t sx, wl_fixed_t sy) {
    if (pointerSurface_ != nullptr) pointerAt(pointerSurface_->surface, sx, sy);
  }
  void pointerButton(uint32_t button, uint32_t state) {
    if (pointerSurface_ == nullptr) return;
    if (button == BTN_LEFT && state == WL_POINTER_BUTTON_STATE_PRESSED) {
      pushEvent(Event{EventType::LeftButtonDown, pointerX_, pointerY_});
    } else if (button == BTN_RIGHT && state == WL_POINTER_BUTTON_STATE_RELEASED) {
      pushEvent(Event{EventType::RightButtonUp, pointerX_, pointerY_});
    }
  }
  void seatCapabilities(uint32_t caps) {
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && pointer_ == nullptr) {
      pointer_ = wl_seat_get_pointer(seat_);
      wl_pointer_add_listener(pointer_, &kPointerListener, this);
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && keyboard_ == nullptr) {
      keyboard_ = wl_seat_get_keyboard(seat_);
      wl_keyboard_add_listener(keyboard_, &kKeyboardListener, this);
    }
  }

 private:
  bool usable() const { return session_ != nullptr && !session_->broken() && !lostSeen_; }

  // GNOME: frames from the screen cast, input through the remote-desktop
  // service; KDE: no input yet, so unsupported.
  bool connectService(std::string& error) {
    std::string why;
    const std::vector<ServiceOutput> outputs = session_->serviceOutputs();
    if (!serviceReady(session_->servicePath(), session_->target(), outputs, why)) {
      // Reached, but it gives this process no pixels (KWin unauthorised,
      // no PipeWire daemon).
      unsupported_ = true;
      error = fail(why + " (Wayland compositor " + session_->compositorName() + ")");
      return false;
    }
    input_ = ServiceInput::open(session_->servicePath(), session_->target(), outputs, why);
    if (!input_) {
      unsupported_ = true;
      error = fail("the scrolling capture needs input that the Wayland compositor " +
                   session_->compositorName() + " does not give: " + why);
      return false;
    }
    session_->layout(screen_);
    return true;
  }

  bool serviceGrabRect(const Rect& rect, Image& out) {
    PixelBlock screen;
    std::string error;
    if (!serviceGrab(session_->servicePath(), session_->target(), session_->serviceOutputs(),
                     screen_, screen, error)) {
      return false;
    }
    out = Image(rect.width(), rect.height());
    fillBlack(out.pixels.data(), out.stride(), out.width, out.height);
    const Rect in{std::max(rect.left, 0), std::max(rect.top, 0),
                  std::min(rect.right, screen_.width), std::min(rect.bottom, screen_.height)};
    const size_t stride = static_cast<size_t>(screen_.width) * 4;
    for (int32_t y = in.top; y < in.bottom; ++y) {
      std::memcpy(out.row(y - rect.top) + static_cast<size_t>(in.left - rect.left) * 4,
                  screen.data + static_cast<size_t>(y) * stride + static_cast<size_t>(in.left) * 4,
                  static_cast<size_t>(std::max(in.width(), 0)) * 4);
    }
    releasePixelMemory(screen.data, screen.owner);
    return true;
  }
  Event lost() {
    lostSeen_ = true;
    return Event{EventType::Lost};
  }

  void* bind(const wl_interface* iface, uint32_t maxVersion, std::vector<std::string>& absent) {
    uint32_t name = 0, version = 0;
    if (!session_->findGlobal(iface->name, name, version)) {
      absent.push_back(iface->name);
      return nullptr;
    }
    return wl_registry_bind(session_->registry(), name, iface, std::min(version, maxVersion));
  }

  // Shows what was drawn: every output's part of the canvas, with the holes
  // cut out of the input region.
  void present() {
    if (!canvas_.dirty() || overlays_.empty() || !usable()) return;
    canvas_.clean();
    for (auto& o : overlays_) {
      if (o->buffer == nullptr || !o->configured || o->closed) continue;
      const int32_t s = o->scale;
      wl_region* input = wl_compositor_create_region(compositor_);
      wl_region_add(input, 0, 0, o->place.width() / s, o->place.height() / s);
      for (const Rect& h : canvas_.holes()) {
        wl_region_subtract(input, (h.left - o->place.left) / s, (h.top - o->place.top) / s,
                           (h.width() + s - 1) / s, (h.height() + s - 1) / s);
      }
      wl_surface_set_input_region(o->surface, input);
      wl_region_destroy(input);
      wl_surface_attach(o->surface, o->buffer, 0, 0);
      wl_surface_damage_buffer(o->surface, 0, 0, INT32_MAX, INT32_MAX);
      wl_surface_commit(o->surface);
    }
    // The grabs that follow must see this state: the compositor has it once
    // it answered.
    wl_display_roundtrip(session_->display());
  }

  void movePointer(int32_t x, int32_t y) {
    if (vpointer_ == nullptr || screen_.width <= 0 || screen_.height <= 0) return;
    zwlr_virtual_pointer_v1_motion_absolute(
        vpointer_, nowMs(), static_cast<uint32_t>(x), static_cast<uint32_t>(y),
        static_cast<uint32_t>(screen_.width), static_cast<uint32_t>(screen_.height));
    zwlr_virtual_pointer_v1_frame(vpointer_);
    wl_display_roundtrip(session_->display());
  }

  // Waits, until `deadline`, for a copy of the hole's output region that
  // the compositor makes only after new damage. The first one (made when
  // the capture starts scrolling) starts the compositor's damage record.
  bool damagedCopy(Clock::time_point deadline) {
    const Rect& hole = canvas_.holes().back();
    Size size;
    const std::vector<Rect> places = session_->layout(size);
    const auto& outputs = session_->outputList();
    const int32_t cx = (hole.left + hole.right) / 2, cy = (hole.top + hole.bottom) / 2;
    size_t i = 0;
    while (i < places.size() && !(cx >= places[i].left && cx < places[i].right &&
                                  cy >= places[i].top && cy < places[i].bottom)) {
      ++i;
    }
    if (i == places.size()) return false;
    const Rect& p = places[i];
    const int32_t s = std::max(outputs[i]->scale, 1);
    const Rect in{std::max(hole.left, p.left), std::max(hole.top, p.top),
                  std::min(hole.right, p.right), std::min(hole.bottom, p.bottom)};
    Frame c;
    c.frame = zwlr_screencopy_manager_v1_capture_output_region(
        session_->screencopy(), 0, outputs[i]->output, (in.left - p.left) / s, (in.top - p.top) / s,
        (in.width() + s - 1) / s, (in.height() + s - 1) / s);
    zwlr_screencopy_frame_v1_add_listener(c.frame, &Frame::kListener, &c);
    bool ok =
        session_->dispatchUntil([&] { return c.described; }, deadline) && !c.failed && c.haveShm;
    const size_t bytes = size_t{c.stride} * c.height;
    if (ok) c.memory = ShmBlockPool::instance().acquire(bytes, c.fd);
    ok = ok && c.memory != nullptr;
    if (ok) {
      wl_shm_pool* pool = wl_shm_create_pool(session_->shm(), c.fd, static_cast<int32_t>(bytes));
      c.buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(c.width),
                                           static_cast<int32_t>(c.height),
                                           static_cast<int32_t>(c.stride), c.format);
      wl_shm_pool_destroy(pool);
      zwlr_screencopy_frame_v1_copy_with_damage(c.frame, c.buffer);
      ok = session_->dispatchUntil([&] { return c.copied || c.failed; }, deadline) && c.copied;
    }
    if (c.memory != nullptr) ShmBlockPool::instance().release(c.memory);
    c.memory = nullptr;
    return ok;
  }

  void parkPointer() {
    if (canvas_.holes().empty()) return;
    parked_ = true;
    const Rect& h = canvas_.holes().back();
    int32_t x = h.left - 1, y = h.top - 1;
    if (x < 0 || y < 0) {
      x = std::min(h.right, screen_.width - 1);
      y = std::min(h.bottom, screen_.height - 1);
    }
    movePointer(x, y);
    // Over the overlay already (no new entry to answer): hide it now.
    if (pointerSurface_ != nullptr) hideCursor();
    // The overlay's answer (no cursor) is in.
    wl_display_roundtrip(session_->display());
  }

  // No cursor over the overlay while the capture scrolls (it would be in
  // the frames where the compositor draws cursors into the screen).
  void hideCursor() {
    if (pointer_ != nullptr && enterSerial_ != 0)
      wl_pointer_set_cursor(pointer_, enterSerial_, nullptr, 0, 0);
  }

  static void layerConfigure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t,
                             uint32_t) {
    auto* o = static_cast<OverlaySurface*>(data);
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    o->configured = true;
    if (o->buffer != nullptr) {
      wl_surface_attach(o->surface, o->buffer, 0, 0);
      wl_surface_damage_buffer(o->surface, 0, 0, INT32_MAX, INT32_MAX);
      wl_surface_commit(o->surface);
    }
  }
  static void layerClosed(void* data, zwlr_layer_surface_v1*) {
    auto* o = static_cast<OverlaySurface*>(data);
    o->closed = true;
    o->host->pushEvent(Event{EventType::Lost});
  }

  static void seatCaps(void* data, wl_seat*, uint32_t caps) {
    static_cast<WaylandCaptureHost*>(data)->seatCapabilities(caps);
  }
  static void seatName(void*, wl_seat*, const char*) {}

  static void pEnter(void* data, wl_pointer*, uint32_t serial, wl_surface* surface, wl_fixed_t x,
                     wl_fixed_t y) {
    static_cast<WaylandCaptureHost*>(data)->pointerEnter(serial, surface, x, y);
  }
  static void pLeave(void* data, wl_pointer*, uint32_t, wl_surface*) {
    static_cast<WaylandCaptureHost*>(data)->pointerLeave();
  }
  static void pMotion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    static_cast<WaylandCaptureHost*>(data)->pointerMotion(x, y);
  }
  static void pButton(void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button,
                      uint32_t state) {
    static_cast<WaylandCaptureHost*>(data)->pointerButton(button, state);
  }
  static void pAxis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
  static void pFrame(void*, wl_pointer*) {}
  static void pAxisSource(void*, wl_pointer*, uint32_t) {}
  static void pAxisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
  static void pAxisDiscrete(void*, wl_pointer*, uint32_t, int32_t) {}
  static void pAxisValue120(void*, wl_pointer*, uint32_t, int32_t) {}

  static void kKeymap(void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); }
  static void kEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
  static void kLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
  static void kKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    if (state != WL_KEYBOARD_KEY_STATE_PRESSED) return;
    Event e{EventType::Key};
    e.escape = key == KEY_ESC;
    static_cast<WaylandCaptureHost*>(data)->pushEvent(e);
  }
  static void kModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void kRepeat(void*, wl_keyboard*, int32_t, int32_t) {}

  static constexpr zwlr_layer_surface_v1_listener kLayerListener = {layerConfigure, layerClosed};
  static constexpr wl_seat_listener kSeatListener = {seatCaps, seatName};
  static constexpr wl_pointer_listener kPointerListener = {
      pEnter, pLeave,      pMotion,   pButton,       pAxis,
      pFrame, pAxisSource, pAxisStop, pAxisDiscrete, pAxisValue120};
  static constexpr wl_keyboard_listener kKeyboardListener = {kKeymap, kEnter,     kLeave,
                                                             kKey,    kModifiers, kRepeat};

  const std::string desktopName_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<ServiceInput> input_;
  bool unsupported_ = false;
  bool lostSeen_ = false;
  Size screen_;
  int cancelFd_ = -1;
  int timerFd_ = -1;
  std::deque<Event> events_;

  wl_compositor* compositor_ = nullptr;
  zwlr_layer_shell_v1* layerShell_ = nullptr;
  zwlr_virtual_pointer_manager_v1* vpointerManager_ = nullptr;
  zwlr_virtual_pointer_v1* vpointer_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_pointer* pointer_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  uint32_t enterSerial_ = 0;
  OverlaySurface* pointerSurface_ = nullptr;
  int32_t pointerX_ = 0;
  int32_t pointerY_ = 0;
  bool capturing_ = false;
  bool parked_ = false;

  Canvas canvas_;
  Size canvasSize_;
  uint8_t* canvasMemory_ = nullptr;
  int canvasFd_ = -1;
  std::vector<std::unique_ptr<OverlaySurface>> overlays_;
};

}  // namespace

std::unique_ptr<CaptureHost> makeCaptureHost(const std::string& desktopName) {
  return std::make_unique<WaylandCaptureHost>(desktopName);
}

}  // namespace wayland
}  // namespace dcap
