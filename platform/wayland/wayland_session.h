// What the Wayland backend's parts share: a connection to the compositor
// with its outputs and globals, the pool of pixel memory, and borrowing a
// pooled connection. Only platform/wayland/ includes this header.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/desktop.h"
#include "common/image.h"
#include "platform/wayland/desktop_services.h"
#include "platform/wayland/wayland_choice.h"
#include "platform/wayland/wayland_desktop.h"
#include "platform/wayland/wl_client_library.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace dcap {
namespace wayland {

// How long one call waits for the compositor before it gives up.
inline constexpr int kReplyTimeoutMs = 5000;

// wl_shm formats of 32-bit pixels (little-endian words).
inline constexpr uint32_t kArgb8888 = 0;           // bytes B, G, R, A
inline constexpr uint32_t kXrgb8888 = 1;           // bytes B, G, R, X
inline constexpr uint32_t kAbgr8888 = 0x34324241;  // 'AB24': bytes R, G, B, A
inline constexpr uint32_t kXbgr8888 = 0x34324258;  // 'XB24': bytes R, G, B, X

inline std::string fail(const std::string& message) { return kErrorPrefix + message; }

// Opaque black, R G B 255: what a grab shows where no output is.
inline void fillBlack(uint8_t* data, size_t stride, int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = data + static_cast<size_t>(y) * stride;
    std::memset(row, 0, static_cast<size_t>(width) * 4);
    for (int32_t x = 0; x < width; ++x) row[4 * x + 3] = 255;
  }
}

// ---------------------------------------------------------------------------
// Pixel memory

// Blocks of anonymous shared memory (memfd) that the compositor can map: a
// grab's wl_buffer lies over one, and the same memory goes to script. Idle
// blocks are kept, mapped and faulted in, up to kMaxIdleBytes.
class ShmBlockPool final : public PixelBlockOwner {
 public:
  static ShmBlockPool& instance() {
    // Never destroyed: Buffers may be released while the process exits.
    static auto* pool = new ShmBlockPool();
    return *pool;
  }

  // A block of at least `bytes`, or null (no memory, no descriptors).
  uint8_t* acquire(size_t bytes, int& fd) {
    const size_t size = roundToPages(bytes);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->size == size) {
          Block b = *it;
          idle_.erase(it);
          idleBytes_ -= b.size;
          out_[b.addr] = b;
          fd = b.fd;
          return b.addr;
        }
      }
    }
    Block b;
    b.size = size;
    b.fd = memfd_create("dcap-wayland", MFD_CLOEXEC);
    if (b.fd < 0) return nullptr;
    if (ftruncate(b.fd, static_cast<off_t>(size)) != 0) {
      close(b.fd);
      return nullptr;
    }
    void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0);
    if (addr == MAP_FAILED) {
      close(b.fd);
      return nullptr;
    }
    b.addr = static_cast<uint8_t*>(addr);
    std::lock_guard<std::mutex> lock(mutex_);
    out_[b.addr] = b;
    fd = b.fd;
    return b.addr;
  }

  void release(uint8_t* data) noexcept override {
    std::vector<Block> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = out_.find(data);
      if (it == out_.end()) return;
      idle_.push_back(it->second);
      idleBytes_ += it->second.size;
      out_.erase(it);
      while (idle_.size() > kMinIdleBlocks && idleBytes_ > kMaxIdleBytes) {
        dropped.push_back(idle_.front());
        idleBytes_ -= idle_.front().size;
        idle_.erase(idle_.begin());
      }
    }
    for (const Block& b : dropped) unmap(b);
  }

 private:
  struct Block {
    int fd = -1;
    uint8_t* addr = nullptr;
    size_t size = 0;
  };
  static constexpr size_t kMaxIdleBytes = size_t{128} << 20;
  static constexpr size_t kMinIdleBlocks = 2;

  static size_t roundToPages(size_t bytes) {
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    const size_t p = static_cast<size_t>(page);
    return (std::max<size_t>(bytes, 1) + p - 1) / p * p;
  }
  static void unmap(const Block& b) {
    munmap(b.addr, b.size);
    close(b.fd);
  }

  std::mutex mutex_;
  std::vector<Block> idle_;
  size_t idleBytes_ = 0;
  std::unordered_map<uint8_t*, Block> out_;
};

// ---------------------------------------------------------------------------
// Connections

struct Output {
  uint32_t global = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
  std::string description;
  int32_t x = 0, y = 0;                   // wl_output geometry (compositor space)
  int32_t modeWidth = 0, modeHeight = 0;  // current mode, physical pixels
  int32_t scale = 1;
  int32_t transform = 0;
  bool haveLogical = false;
  Rect logical;

  ~Output() {
    if (xdg) zxdg_output_v1_destroy(xdg);
    if (output) {
      if (wl_output_get_version(output) >= 3) {
        wl_output_release(output);
      } else {
        wl_output_destroy(output);
      }
    }
  }

  Rect logicalRect() const {
    if (haveLogical) return logical;
    const int32_t s = std::max(scale, 1);
    return Rect{x, y, x + modeWidth / s, y + modeHeight / s};
  }
};

class Session {
 public:
  static std::unique_ptr<Session> open(const Target& target, std::string& error) {
    auto s = std::unique_ptr<Session>(new Session());
    s->target_ = target;
    s->display_ = wl_display_connect(target.socketPath.c_str());
    if (s->display_ == nullptr) {
      error = fail("cannot connect to the Wayland compositor at '" + target.socketPath + "' (" +
                   std::strerror(errno) + ")");
      return nullptr;
    }
    s->readPeer();
    s->registry_ = wl_display_get_registry(s->display_);
    wl_registry_add_listener(s->registry_, &kRegistryListener, s.get());
    if (wl_display_roundtrip(s->display_) < 0 || !s->refresh()) {
      error = fail("lost the connection to the Wayland compositor " + s->compositorName());
      return nullptr;
    }
    return s;
  }

  ~Session() {
    outputs_.clear();
    if (screencopy_) zwlr_screencopy_manager_v1_destroy(screencopy_);
    if (xdgManager_) zxdg_output_manager_v1_destroy(xdgManager_);
    if (shm_) wl_shm_destroy(shm_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
  }

  const Target& target() const { return target_; }
  bool broken() const { return display_ == nullptr || wl_display_get_error(display_) != 0; }

  // Reads what changed since the last use (outputs added, moved, gone) and
  // completes the description of new outputs.
  bool refresh() {
    if (xdgManager_ != nullptr) {
      for (auto& o : outputs_) {
        if (o->xdg == nullptr) {
          o->xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager_, o->output);
          zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o.get());
        }
      }
    }
    return wl_display_roundtrip(display_) >= 0;
  }

  // "sway (pid 123)" or what the environment says the desktop is.
  std::string compositorName() const {
    std::string n = peerName_;
    if (n.empty()) n = target_.desktop.empty() ? std::string("(unknown)") : target_.desktop;
    if (!target_.desktop.empty() && target_.desktop != n) n += " (desktop " + target_.desktop + ")";
    return "'" + n + "'";
  }
  pid_t peerPid() const { return peerPid_; }
  uid_t peerUid() const { return peerUid_; }

  // Why this compositor cannot give pixels, or empty when it can.
  std::string missingCapturePath() const {
    if (usesService()) {
      if (outputs_.empty()) return "the Wayland compositor " + compositorName() + " has no outputs";
      return std::string();
    }
    if (screencopy_ == nullptr) {
      return "the Wayland compositor " + compositorName() +
             " offers no screen capture this library can use: it lacks "
             "zwlr_screencopy_manager_v1 (the wlroots screen-copy protocol of sway, Hyprland, "
             "river, labwc and others)";
    }
    if (shm_ == nullptr) return "the Wayland compositor " + compositorName() + " lacks wl_shm";
    if (outputs_.empty()) return "the Wayland compositor " + compositorName() + " has no outputs";
    return std::string();
  }

  // The compositor's D-Bus capture service, for compositors without the
  // wlroots screen copy (GNOME, KDE).
  ServicePath servicePath() const {
    return screencopy_ != nullptr ? ServicePath::kNone : servicePathFor(peerName_, target_.desktop);
  }
  bool usesService() const { return servicePath() != ServicePath::kNone; }

  // The outputs as the services know them: connector names and places.
  std::vector<ServiceOutput> serviceOutputs() const {
    Size size;
    const std::vector<Rect> places = layout(size);
    std::vector<ServiceOutput> out;
    for (size_t i = 0; i < outputs_.size(); ++i)
      out.push_back(ServiceOutput{outputs_[i]->name, places[i]});
    return out;
  }

  const std::vector<std::unique_ptr<Output>>& outputList() const { return outputs_; }

  // Each output's rectangle in the virtual screen, and the screen's size.
  std::vector<Rect> layout(Size& size) const {
    std::vector<Rect> rects;
    int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = INT32_MIN, maxY = INT32_MIN;
    for (const auto& o : outputs_) {
      const Rect l = o->logicalRect();
      const int32_t s = std::max(o->scale, 1);
      int32_t w = o->modeWidth, h = o->modeHeight;
      if (o->transform % 2 == 1) std::swap(w, h);  // rotated by 90 or 270 degrees
      if (w <= 0 || h <= 0) {
        w = l.width() * s;
        h = l.height() * s;
      }
      const Rect r{l.left * s, l.top * s, l.left * s + w, l.top * s + h};
      rects.push_back(r);
      minX = std::min(minX, r.left);
      minY = std::min(minY, r.top);
      maxX = std::max(maxX, r.right);
      maxY = std::max(maxY, r.bottom);
    }
    if (rects.empty()) {
      size = Size{};
      return rects;
    }
    for (Rect& r : rects) r = Rect{r.left - minX, r.top - minY, r.right - minX, r.bottom - minY};
    size = Size{maxX - minX, maxY - minY};
    return rects;
  }

  // Dispatches events until `done` holds, the connection breaks or the
  // reply time runs out.
  bool dispatchUntil(const std::function<bool()>& done) {
    return dispatchUntil(
        done, std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs));
  }

  // The same until `deadline`: false then.
  bool dispatchUntil(const std::function<bool()>& done,
                     std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      if (wl_display_dispatch_pending(display_) < 0) return false;
      if (done()) return true;
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return false;
      }
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        wl_display_cancel_read(display_);
        return false;
      }
      pollfd p{wl_display_get_fd(display_), POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r <= 0) {
        wl_display_cancel_read(display_);
        if (r < 0 && errno == EINTR) continue;
        return false;
      }
      if (wl_display_read_events(display_) < 0) return false;
    }
    return true;
  }

  // Grabs every output into the virtual screen (rows top down, R G B 255).
  bool grabScreen(PixelBlock& out, std::string& error);

  // Grabs a rectangle of the virtual screen into `out` (exactly its size;
  // what no output covers is opaque black).
  bool grabRect(const Rect& rect, Image& out, std::string& error);

  wl_display* display() const { return display_; }
  wl_registry* registry() const { return registry_; }
  wl_shm* shm() const { return shm_; }
  zwlr_screencopy_manager_v1* screencopy() const { return screencopy_; }
  // The first global of `interface` (name and version), or false.
  bool findGlobal(const char* interface, uint32_t& name, uint32_t& version) const {
    for (const auto& g : globals_) {
      if (g.interface == interface) {
        name = g.name;
        version = g.version;
        return true;
      }
    }
    return false;
  }

 private:
  Session() = default;

  void readPeer() {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(wl_display_get_fd(display_), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return;
    }
    peerPid_ = cred.pid;
    peerUid_ = cred.uid;
    std::ifstream comm("/proc/" + std::to_string(cred.pid) + "/comm");
    std::getline(comm, peerName_);
  }

  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) {
    auto* s = static_cast<Session*>(data);
    const std::string iface = interface;
    s->globals_.push_back(Global{iface, name, version});
    if (iface == wl_output_interface.name) {
      auto o = std::make_unique<Output>();
      o->global = name;
      o->output = static_cast<wl_output*>(
          wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 4)));
      wl_output_add_listener(o->output, &kOutputListener, o.get());
      s->outputs_.push_back(std::move(o));
    } else if (iface == wl_shm_interface.name && s->shm_ == nullptr) {
      s->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (iface == zxdg_output_manager_v1_interface.name && s->xdgManager_ == nullptr) {
      s->xdgManager_ = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
          registry, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
    } else if (iface == zwlr_screencopy_manager_v1_interface.name && s->screencopy_ == nullptr) {
      s->screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
          registry, name, &zwlr_screencopy_manager_v1_interface, std::min<uint32_t>(version, 3)));
    }
  }

  static void globalRemove(void* data, wl_registry*, uint32_t name) {
    auto* s = static_cast<Session*>(data);
    s->outputs_.erase(std::remove_if(s->outputs_.begin(), s->outputs_.end(),
                                     [name](const auto& o) { return o->global == name; }),
                      s->outputs_.end());
  }

  static void outputGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t,
                             int32_t, const char*, const char*, int32_t transform) {
    auto* o = static_cast<Output*>(data);
    o->x = x;
    o->y = y;
    o->transform = transform;
  }
  static void outputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height,
                         int32_t) {
    auto* o = static_cast<Output*>(data);
    if (flags & WL_OUTPUT_MODE_CURRENT) {
      o->modeWidth = width;
      o->modeHeight = height;
    }
  }
  static void outputDone(void*, wl_output*) {}
  static void outputScale(void* data, wl_output*, int32_t factor) {
    static_cast<Output*>(data)->scale = factor;
  }
  static void outputName(void* data, wl_output*, const char* name) {
    static_cast<Output*>(data)->name = name;
  }
  static void outputDescription(void* data, wl_output*, const char* description) {
    static_cast<Output*>(data)->description = description;
  }

  static void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto* o = static_cast<Output*>(data);
    const int32_t w = o->logical.width(), h = o->logical.height();
    o->logical = Rect{x, y, x + w, y + h};
    o->haveLogical = true;
  }
  static void xdgSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
    auto* o = static_cast<Output*>(data);
    o->logical.right = o->logical.left + width;
    o->logical.bottom = o->logical.top + height;
    o->haveLogical = true;
  }
  static void xdgDone(void*, zxdg_output_v1*) {}
  static void xdgName(void* data, zxdg_output_v1*, const char* name) {
    auto* o = static_cast<Output*>(data);
    if (o->name.empty()) o->name = name;
  }
  static void xdgDescription(void* data, zxdg_output_v1*, const char* description) {
    auto* o = static_cast<Output*>(data);
    if (o->description.empty()) o->description = description;
  }

  static constexpr wl_registry_listener kRegistryListener = {global, globalRemove};
  static constexpr wl_output_listener kOutputListener = {
      outputGeometry, outputMode, outputDone, outputScale, outputName, outputDescription};
  static constexpr zxdg_output_v1_listener kXdgOutputListener = {xdgPosition, xdgSize, xdgDone,
                                                                 xdgName, xdgDescription};

  struct Global {
    std::string interface;
    uint32_t name;
    uint32_t version;
  };
  std::vector<Global> globals_;
  Target target_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  zxdg_output_manager_v1* xdgManager_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::string peerName_;
  pid_t peerPid_ = 0;
  uid_t peerUid_ = 0;
};

// One screen copy in flight (an output, or a region of one).
struct Frame {
  zwlr_screencopy_frame_v1* frame = nullptr;
  wl_buffer* buffer = nullptr;
  Rect place;  // where it goes in the virtual screen
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool described = false;  // the shm buffer is known (buffer_done, or buffer before v3)
  bool haveShm = false;
  bool copied = false;
  bool failed = false;
  bool yInvert = false;
  // The memory the compositor writes into.
  uint8_t* memory = nullptr;
  int fd = -1;
  bool memoryIsResult = false;  // the frame's memory is the result block itself

  ~Frame() {
    if (buffer) wl_buffer_destroy(buffer);
    if (frame) zwlr_screencopy_frame_v1_destroy(frame);
  }

  static void onBuffer(void* data, zwlr_screencopy_frame_v1* f, uint32_t format, uint32_t width,
                       uint32_t height, uint32_t stride) {
    auto* fr = static_cast<Frame*>(data);
    fr->format = format;
    fr->width = width;
    fr->height = height;
    fr->stride = stride;
    fr->haveShm = true;
    if (zwlr_screencopy_frame_v1_get_version(f) < 3) fr->described = true;
  }
  static void onFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    static_cast<Frame*>(data)->yInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
  }
  static void onReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<Frame*>(data)->copied = true;
  }
  static void onFailed(void* data, zwlr_screencopy_frame_v1*) {
    auto* fr = static_cast<Frame*>(data);
    fr->failed = true;
    fr->described = true;
  }
  static void onDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void onDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
  static void onBufferDone(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<Frame*>(data)->described = true;
  }
  static constexpr zwlr_screencopy_frame_v1_listener kListener = {
      onBuffer, onFlags, onReady, onFailed, onDamage, onDmabuf, onBufferDone};
};

// Borrows a pooled connection to the named compositor (outputs brought up
// to date) and runs `work` on it. A connection that broke is retried once on
// a fresh one. With `needCapture`, a compositor without a capture path fails
// first, with the reason.
bool withSession(const std::string& desktopName, std::string& error, bool needCapture,
                 const std::function<bool(Session&)>& work);

// The windows of sway's tree (content boxes in the virtual screen, top
// first), or an empty list where no window tree can be read.
void listWindows(Session& s, std::vector<DesktopWindow>& windows, Rect& primary);

}  // namespace wayland
}  // namespace dcap
