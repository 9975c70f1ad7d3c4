// The Wayland desktop: outputs through wl_output and xdg-output, grabs
// through zwlr_screencopy_manager_v1 into wl_shm buffers, windows through
// sway's IPC.
//
// Connections are pooled per socket, as on X11: each call borrows one, so
// several pool threads may capture at once, each on a connection of its own.
// Pixel memory comes from a process-wide pool of memfd blocks: the
// compositor writes straight into a block that becomes script's Buffer, and
// the block is converted in place (B, G, R, X to R, G, B, 255) once.

#include "platform/wayland/wayland_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/image.h"
#include "platform/wayland/wayland_choice.h"
#include "platform/wayland/wl_client_library.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace dcap {
namespace wayland {
namespace {

// How long one call waits for the compositor before it gives up.
constexpr int kReplyTimeoutMs = 5000;

// wl_shm formats of 32-bit pixels (little-endian words).
constexpr uint32_t kArgb8888 = 0;           // bytes B, G, R, A
constexpr uint32_t kXrgb8888 = 1;           // bytes B, G, R, X
constexpr uint32_t kAbgr8888 = 0x34324241;  // 'AB24': bytes R, G, B, A
constexpr uint32_t kXbgr8888 = 0x34324258;  // 'XB24': bytes R, G, B, X

std::string fail(const std::string& message) { return kErrorPrefix + message; }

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
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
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
        if (r == 0) return false;
        return false;
      }
      if (wl_display_read_events(display_) < 0) return false;
    }
    return true;
  }

  // Grabs every output into the virtual screen (rows top down, R G B 255).
  bool grabScreen(PixelBlock& out, std::string& error);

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

// ---------------------------------------------------------------------------
// Screen copy

// One output's frame in flight.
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

bool supportedFormat(uint32_t f) {
  return f == kArgb8888 || f == kXrgb8888 || f == kAbgr8888 || f == kXbgr8888;
}

// Copies (or converts in place, when src == dst) one frame into R, G, B, 255.
void convertFrame(const Frame& fr, const uint8_t* src, uint8_t* dst, size_t dstStride,
                  int32_t width, int32_t height) {
  if (fr.yInvert) {
    // Rare (GL renderers may send it): the rows come bottom up.
    if (src == dst) {
      convertToTopDownRgba(dst, static_cast<uint32_t>(dstStride), static_cast<uint32_t>(height));
      if (fr.format == kAbgr8888 || fr.format == kXbgr8888) {
        // convertToTopDownRgba swapped R and B: swap them back.
        for (int32_t y = 0; y < height; ++y) {
          uint8_t* p = dst + static_cast<size_t>(y) * dstStride;
          for (int32_t x = 0; x < width; ++x) std::swap(p[4 * x], p[4 * x + 2]);
        }
      }
      return;
    }
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* s = src + static_cast<size_t>(height - 1 - y) * fr.stride;
      Frame straight = fr;
      straight.yInvert = false;
      convertFrame(straight, s, dst + static_cast<size_t>(y) * dstStride, dstStride, width, 1);
    }
    return;
  }
  if (fr.format == kArgb8888 || fr.format == kXrgb8888) {
    bgrxToRgba(src, fr.stride, dst, dstStride, width, height);
    return;
  }
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * fr.stride;
    uint8_t* d = dst + static_cast<size_t>(y) * dstStride;
    if (s != d) std::memcpy(d, s, static_cast<size_t>(width) * 4);
    for (int32_t x = 0; x < width; ++x) d[4 * x + 3] = 255;
  }
}

bool Session::grabScreen(PixelBlock& out, std::string& error) {
  Size size;
  const std::vector<Rect> places = layout(size);
  if (size.width <= 0 || size.height <= 0) {
    error = fail("the Wayland compositor " + compositorName() + " reports no output size");
    return false;
  }
  const size_t stride = static_cast<size_t>(size.width) * 4;
  const size_t length = stride * static_cast<size_t>(size.height);

  std::vector<std::unique_ptr<Frame>> frames;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    auto fr = std::make_unique<Frame>();
    fr->place = places[i];
    fr->frame = zwlr_screencopy_manager_v1_capture_output(screencopy_, 0, outputs_[i]->output);
    zwlr_screencopy_frame_v1_add_listener(fr->frame, &Frame::kListener, fr.get());
    frames.push_back(std::move(fr));
  }
  auto allDescribed = [&] {
    for (auto& f : frames) {
      if (!f->described) return false;
    }
    return true;
  };
  if (!dispatchUntil(allDescribed)) {
    error = fail("the Wayland compositor " + compositorName() + " did not answer a screen copy");
    return false;
  }

  ShmBlockPool& pool = ShmBlockPool::instance();
  int resultFd = -1;
  uint8_t* result = pool.acquire(length, resultFd);
  if (result == nullptr) {
    error = fail("out of memory for a " + std::to_string(size.width) + "x" +
                 std::to_string(size.height) + " capture");
    return false;
  }
  // A single output that covers the screen is copied straight into the
  // result: the compositor writes the block that script gets.
  const bool direct = frames.size() == 1 && frames[0]->haveShm && frames[0]->stride == stride &&
                      frames[0]->width == uint32_t(size.width) &&
                      frames[0]->height == uint32_t(size.height);
  std::string problem;
  for (auto& f : frames) {
    if (f->failed || !f->haveShm) {
      problem = "the compositor refused to copy an output";
      break;
    }
    if (!supportedFormat(f->format)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", f->format);
      problem = std::string("the compositor offers only the pixel format ") + hex;
      break;
    }
    const size_t bytes = size_t{f->stride} * f->height;
    if (direct) {
      f->memory = result;
      f->fd = resultFd;
      f->memoryIsResult = true;
    } else {
      f->memory = pool.acquire(bytes, f->fd);
      if (f->memory == nullptr) {
        problem = "out of memory";
        break;
      }
    }
    wl_shm_pool* shmPool = wl_shm_create_pool(shm_, f->fd, static_cast<int32_t>(bytes));
    f->buffer = wl_shm_pool_create_buffer(shmPool, 0, static_cast<int32_t>(f->width),
                                          static_cast<int32_t>(f->height),
                                          static_cast<int32_t>(f->stride), f->format);
    wl_shm_pool_destroy(shmPool);
    zwlr_screencopy_frame_v1_copy(f->frame, f->buffer);
  }
  auto release = [&] {
    for (auto& f : frames) {
      if (f->memory != nullptr && !f->memoryIsResult) pool.release(f->memory);
    }
  };
  if (!problem.empty()) {
    release();
    pool.release(result);
    error = fail(problem + " (Wayland compositor " + compositorName() + ")");
    return false;
  }
  auto allDone = [&] {
    for (auto& f : frames) {
      if (!f->copied && !f->failed) return false;
    }
    return true;
  };
  const bool answered = dispatchUntil(allDone);
  bool ok = answered;
  for (auto& f : frames) ok = ok && f->copied;
  if (!ok) {
    release();
    pool.release(result);
    error = fail(
        answered ? "the Wayland compositor " + compositorName() + " failed to copy an output"
                 : "the Wayland compositor " + compositorName() + " did not finish a screen copy");
    return false;
  }
  if (!direct) {
    // What no output covers reads as black.
    std::memset(result, 0, length);
    for (size_t y = 0; y < static_cast<size_t>(size.height); ++y) {
      uint8_t* row = result + y * stride;
      for (int32_t x = 0; x < size.width; ++x) row[4 * x + 3] = 255;
    }
  }
  for (auto& f : frames) {
    const Rect& p = f->place;
    const int32_t w = std::min<int32_t>(static_cast<int32_t>(f->width), size.width - p.left);
    const int32_t h = std::min<int32_t>(static_cast<int32_t>(f->height), size.height - p.top);
    if (w <= 0 || h <= 0) continue;
    uint8_t* dst = result + static_cast<size_t>(p.top) * stride + static_cast<size_t>(p.left) * 4;
    convertFrame(*f, f->memory, dst, stride, w, h);
  }
  release();
  out.data = result;
  out.length = length;
  out.width = size.width;
  out.height = size.height;
  out.owner = &pool;
  return true;
}

// ---------------------------------------------------------------------------
// The pool of sessions

class SessionPool {
 public:
  std::unique_ptr<Session> acquire(const Target& target, std::string& error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->target().socketPath == target.socketPath &&
            (*it)->target().swaySocket == target.swaySocket) {
          std::unique_ptr<Session> s = std::move(*it);
          idle_.erase(it);
          return s;
        }
      }
    }
    return Session::open(target, error);
  }
  void release(std::unique_ptr<Session> s) {
    if (s->broken()) return;
    std::unique_ptr<Session> surplus;
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(s));
    if (idle_.size() > kMaxIdle) {
      surplus = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

 private:
  static constexpr size_t kMaxIdle = 5;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> idle_;
};

SessionPool& pool() {
  static auto* p = new SessionPool();
  return *p;
}

// Runs `work` on a pooled session of the named compositor, with its outputs
// brought up to date. A connection that broke (a compositor that was
// restarted behind an idle connection) is retried once on a fresh one.
template <typename Work>
bool withSession(const std::string& desktopName, std::string& error, bool needCapture,
                 Work&& work) {
  Target target;
  parseDesktopName(desktopName, target);
  if (!target.error.empty()) {
    error = fail(target.error);
    return false;
  }
  if (!loadClientLibrary(error)) {
    error = fail(error);
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    error.clear();
    std::unique_ptr<Session> s = pool().acquire(target, error);
    if (!s) return false;
    if (!s->refresh()) {
      if (attempt == 0) continue;
      error = fail("lost the connection to the Wayland compositor " + s->compositorName());
      return false;
    }
    if (needCapture) {
      const std::string missing = s->missingCapturePath();
      if (!missing.empty()) {
        error = fail(missing);
        pool().release(std::move(s));
        return false;
      }
    }
    const bool ok = work(*s);
    const bool dead = s->broken();
    pool().release(std::move(s));
    if (ok) return true;
    if (!dead) return false;
  }
  if (error.empty()) error = fail("lost the connection to the Wayland compositor");
  return false;
}

// ---------------------------------------------------------------------------
// Windows through sway's IPC (get_tree)

std::string swaySocketFor(const Session& s) {
  if (!s.target().swaySocket.empty()) return s.target().swaySocket;
  if (s.peerPid() <= 0) return std::string();
  // sway names its socket after its uid and pid, beside the Wayland socket.
  const std::string& path = s.target().socketPath;
  const std::string dir = path.substr(0, path.rfind('/'));
  return dir + "/sway-ipc." + std::to_string(s.peerUid()) + "." + std::to_string(s.peerPid()) +
         ".sock";
}

bool readFully(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, kReplyTimeoutMs) <= 0) return false;
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The tree as JSON text, or false when no IPC socket answers.
bool swayTree(const std::string& socketPath, std::string& json) {
  if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    // "i3-ipc", payload length, message type 4 (GET_TREE), native byte order.
    char header[14] = {'i', '3', '-', 'i', 'p', 'c'};
    const uint32_t length = 0, type = 4;
    std::memcpy(header + 6, &length, 4);
    std::memcpy(header + 10, &type, 4);
    ok = send(fd, header, sizeof header, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header);
  }
  char reply[14];
  uint32_t size = 0;
  if (ok) ok = readFully(fd, reply, sizeof reply) && std::memcmp(reply, "i3-ipc", 6) == 0;
  if (ok) {
    std::memcpy(&size, reply + 6, 4);
    ok = size < (uint32_t{64} << 20);
  }
  if (ok) {
    json.resize(size);
    ok = readFully(fd, json.data(), size);
  }
  close(fd);
  return ok;
}

int32_t intAt(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<int32_t>() : 0;
}

Rect rectAt(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_object()) return Rect{};
  const int32_t x = intAt(*it, "x"), y = intAt(*it, "y");
  return Rect{x, y, x + intAt(*it, "width"), y + intAt(*it, "height")};
}

std::string stringAt(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Collects the views (leaf containers with a client) under `node`: floating
// ones above tiled ones, later floating ones above earlier ones. `origin` is
// the virtual screen's top-left corner in compositor coordinates.
void collectViews(const nlohmann::json& node, const Rect& origin, int32_t scale,
                  std::vector<DesktopWindow>& floating, std::vector<DesktopWindow>& tiled,
                  bool inFloating) {
  const std::string type = stringAt(node, "type");
  auto nodes = node.find("nodes");
  auto floats = node.find("floating_nodes");
  const bool leaf =
      (nodes == node.end() || nodes->empty()) && (floats == node.end() || floats->empty());
  if ((type == "con" || type == "floating_con") && leaf && node.contains("pid")) {
    auto visible = node.find("visible");
    DesktopWindow w;
    w.visible = visible != node.end() && visible->is_boolean() && visible->get<bool>();
    const Rect outer = rectAt(node, "rect");
    const Rect inner = rectAt(node, "window_rect");
    // The content box: window_rect is relative to rect.
    const int32_t x = (outer.left + inner.left - origin.left) * scale;
    const int32_t y = (outer.top + inner.top - origin.top) * scale;
    w.rect = Rect{x, y, x + inner.width() * scale, y + inner.height() * scale};
    w.className = stringAt(node, "app_id");
    if (w.className.empty()) {
      auto props = node.find("window_properties");
      if (props != node.end() && props->is_object()) w.className = stringAt(*props, "class");
    }
    (inFloating || type == "floating_con" ? floating : tiled).push_back(std::move(w));
    return;
  }
  if (floats != node.end() && floats->is_array()) {
    for (auto it = floats->rbegin(); it != floats->rend(); ++it) {
      collectViews(*it, origin, scale, floating, tiled, true);
    }
  }
  if (nodes != node.end() && nodes->is_array()) {
    for (const auto& child : *nodes)
      collectViews(child, origin, scale, floating, tiled, inFloating);
  }
}

}  // namespace

bool virtualScreenSize(const std::string& desktopName, Size& out, std::string& error) {
  return withSession(desktopName, error, true, [&](Session& s) {
    s.layout(out);
    return true;
  });
}

bool captureScreen(const std::string& desktopName, PixelBlock& out, std::string& error) {
  return withSession(desktopName, error, true,
                     [&](Session& s) { return s.grabScreen(out, error); });
}

bool outputs(const std::string& desktopName, std::vector<OutputInfo>& out, std::string& error) {
  return withSession(desktopName, error, true, [&](Session& s) {
    Size size;
    const std::vector<Rect> places = s.layout(size);
    out.clear();
    for (size_t i = 0; i < s.outputList().size(); ++i) {
      const Output& o = *s.outputList()[i];
      out.push_back(OutputInfo{o.name, o.description, o.logicalRect(), places[i], o.scale});
    }
    return true;
  });
}

bool topLevelWindows(const std::string& desktopName, std::vector<DesktopWindow>& windows,
                     Rect& primary, std::string& error) {
  return withSession(desktopName, error, true, [&](Session& s) {
    Size size;
    s.layout(size);
    primary = Rect{0, 0, size.width, size.height};
    // The compositor's coordinates of the virtual screen's corner, and the
    // scale that turns them into pixels (one scale for all outputs).
    Rect origin{INT32_MAX, INT32_MAX, 0, 0};
    int32_t scale = 1;
    for (const auto& o : s.outputList()) {
      const Rect l = o->logicalRect();
      origin.left = std::min(origin.left, l.left);
      origin.top = std::min(origin.top, l.top);
      scale = std::max(scale, o->scale);
    }
    windows.clear();
    std::string json;
    if (!swayTree(swaySocketFor(s), json)) {
      // No window tree with bounds (not sway, or its IPC is out of reach).
      return true;
    }
    const nlohmann::json tree = nlohmann::json::parse(json, nullptr, false);
    if (tree.is_discarded()) return true;
    std::vector<DesktopWindow> floating, tiled;
    collectViews(tree, origin, scale, floating, tiled, false);
    windows = std::move(floating);
    for (auto& w : tiled) windows.push_back(std::move(w));
    return true;
  });
}

}  // namespace wayland
}  // namespace dcap
