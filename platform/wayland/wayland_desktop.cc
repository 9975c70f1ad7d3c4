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

#include <sys/un.h>

#include <nlohmann/json.hpp>

#include "platform/wayland/wayland_session.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace dcap {
namespace wayland {
namespace {
// ---------------------------------------------------------------------------
// Screen copy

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

}  // namespace

namespace {

// Copies every frame (made by capture_output or capture_output_region) into
// shm memory. A frame whose memory is preset (`memory`, `fd`) is copied
// there; the others get blocks of the pool, which `releaseFrames` gives
// back. False with the reason when a frame could not be copied.
bool copyFrames(Session& s, std::vector<std::unique_ptr<Frame>>& frames, std::string& error) {
  auto allDescribed = [&] {
    for (auto& f : frames) {
      if (!f->described) return false;
    }
    return true;
  };
  if (!s.dispatchUntil(allDescribed)) {
    error = fail("the Wayland compositor " + s.compositorName() + " did not answer a screen copy");
    return false;
  }
  ShmBlockPool& pool = ShmBlockPool::instance();
  for (auto& f : frames) {
    std::string problem;
    if (f->failed || !f->haveShm) {
      problem = "the compositor refused to copy an output";
    } else if (!supportedFormat(f->format)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", f->format);
      problem = std::string("the compositor offers only the pixel format ") + hex;
    }
    const size_t bytes = size_t{f->stride} * f->height;
    if (problem.empty() && f->memory == nullptr) {
      f->memory = pool.acquire(bytes, f->fd);
      if (f->memory == nullptr) problem = "out of memory";
    }
    if (!problem.empty()) {
      error = fail(problem + " (Wayland compositor " + s.compositorName() + ")");
      return false;
    }
    wl_shm_pool* shmPool = wl_shm_create_pool(s.shm(), f->fd, static_cast<int32_t>(bytes));
    f->buffer = wl_shm_pool_create_buffer(shmPool, 0, static_cast<int32_t>(f->width),
                                          static_cast<int32_t>(f->height),
                                          static_cast<int32_t>(f->stride), f->format);
    wl_shm_pool_destroy(shmPool);
    zwlr_screencopy_frame_v1_copy(f->frame, f->buffer);
  }
  auto allDone = [&] {
    for (auto& f : frames) {
      if (!f->copied && !f->failed) return false;
    }
    return true;
  };
  const bool answered = s.dispatchUntil(allDone);
  bool ok = answered;
  for (auto& f : frames) ok = ok && f->copied;
  if (!ok) {
    error = fail("the Wayland compositor " + s.compositorName() +
                 (answered ? " failed to copy an output" : " did not finish a screen copy"));
  }
  return ok;
}

void releaseFrames(std::vector<std::unique_ptr<Frame>>& frames) {
  for (auto& f : frames) {
    if (f->memory != nullptr && !f->memoryIsResult) ShmBlockPool::instance().release(f->memory);
    f->memory = nullptr;
  }
}

std::unique_ptr<Frame> newFrame(zwlr_screencopy_frame_v1* frame, const Rect& place) {
  auto fr = std::make_unique<Frame>();
  fr->place = place;
  fr->frame = frame;
  zwlr_screencopy_frame_v1_add_listener(fr->frame, &Frame::kListener, fr.get());
  return fr;
}

}  // namespace

bool Session::grabScreen(PixelBlock& out, std::string& error) {
  Size size;
  const std::vector<Rect> places = layout(size);
  if (size.width <= 0 || size.height <= 0) {
    error = fail("the Wayland compositor " + compositorName() + " reports no output size");
    return false;
  }
  const size_t stride = static_cast<size_t>(size.width) * 4;
  const size_t length = stride * static_cast<size_t>(size.height);
  ShmBlockPool& pool = ShmBlockPool::instance();
  int resultFd = -1;
  uint8_t* result = pool.acquire(length, resultFd);
  if (result == nullptr) {
    error = fail("out of memory for a " + std::to_string(size.width) + "x" +
                 std::to_string(size.height) + " capture");
    return false;
  }
  std::vector<std::unique_ptr<Frame>> frames;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    frames.push_back(newFrame(
        zwlr_screencopy_manager_v1_capture_output(screencopy_, 0, outputs_[i]->output), places[i]));
  }
  // A single output that covers the screen is copied straight into the
  // result: the compositor writes the block that script gets. Known once
  // the frame has described its buffer, so the memory is set then.
  bool direct = false;
  if (frames.size() == 1) {
    Frame& f = *frames[0];
    if (dispatchUntil([&] { return f.described; }) && f.haveShm && f.stride == stride &&
        f.width == uint32_t(size.width) && f.height == uint32_t(size.height)) {
      direct = true;
      f.memory = result;
      f.fd = resultFd;
      f.memoryIsResult = true;
    }
  }
  if (!copyFrames(*this, frames, error)) {
    releaseFrames(frames);
    pool.release(result);
    return false;
  }
  if (!direct) fillBlack(result, stride, size.width, size.height);
  for (auto& f : frames) {
    const Rect& p = f->place;
    const int32_t w = std::min<int32_t>(static_cast<int32_t>(f->width), size.width - p.left);
    const int32_t h = std::min<int32_t>(static_cast<int32_t>(f->height), size.height - p.top);
    if (w <= 0 || h <= 0) continue;
    uint8_t* dst = result + static_cast<size_t>(p.top) * stride + static_cast<size_t>(p.left) * 4;
    convertFrame(*f, f->memory, dst, stride, w, h);
  }
  releaseFrames(frames);
  out.data = result;
  out.length = length;
  out.width = size.width;
  out.height = size.height;
  out.owner = &pool;
  return true;
}

bool Session::grabRect(const Rect& rect, Image& out, std::string& error) {
  out = Image(rect.width(), rect.height());
  fillBlack(out.pixels.data(), out.stride(), out.width, out.height);
  Size size;
  const std::vector<Rect> places = layout(size);
  std::vector<std::unique_ptr<Frame>> frames;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Rect& p = places[i];
    const Rect in{std::max(rect.left, p.left), std::max(rect.top, p.top),
                  std::min(rect.right, p.right), std::min(rect.bottom, p.bottom)};
    if (in.width() <= 0 || in.height() <= 0) continue;
    // The region is in the output's logical coordinates.
    const int32_t s = std::max(outputs_[i]->scale, 1);
    const int32_t x = (in.left - p.left) / s, y = (in.top - p.top) / s;
    const int32_t w = (in.width() + s - 1) / s, h = (in.height() + s - 1) / s;
    frames.push_back(newFrame(zwlr_screencopy_manager_v1_capture_output_region(
                                  screencopy_, 0, outputs_[i]->output, x, y, w, h),
                              in));
  }
  if (frames.empty()) return true;
  if (!copyFrames(*this, frames, error)) {
    releaseFrames(frames);
    return false;
  }
  for (auto& f : frames) {
    const Rect& in = f->place;
    const int32_t w = std::min<int32_t>(static_cast<int32_t>(f->width), in.width());
    const int32_t h = std::min<int32_t>(static_cast<int32_t>(f->height), in.height());
    uint8_t* dst = out.row(in.top - rect.top) + static_cast<size_t>(in.left - rect.left) * 4;
    convertFrame(*f, f->memory, dst, out.stride(), w, h);
  }
  releaseFrames(frames);
  return true;
}

namespace {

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

}  // namespace

// Runs `work` on a pooled session of the named compositor, with its outputs
// brought up to date. A connection that broke (a compositor that was
// restarted behind an idle connection) is retried once on a fresh one.
bool withSession(const std::string& desktopName, std::string& error, bool needCapture,
                 const std::function<bool(Session&)>& work) {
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
      std::string missing = s->missingCapturePath();
      if (missing.empty() && s->usesService() &&
          !serviceReady(s->servicePath(), s->target(), s->serviceOutputs(), missing)) {
        missing += " (Wayland compositor " + s->compositorName() + ")";
      }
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

namespace {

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
  return withSession(desktopName, error, true, [&](Session& s) {
    if (!s.usesService()) return s.grabScreen(out, error);
    Size size;
    s.layout(size);
    if (serviceGrab(s.servicePath(), s.target(), s.serviceOutputs(), size, out, error)) return true;
    error = fail(error + " (Wayland compositor " + s.compositorName() + ")");
    return false;
  });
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

void listWindows(Session& s, std::vector<DesktopWindow>& windows, Rect& primary) {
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
  // No window tree with bounds: not sway, or its IPC is out of reach.
  if (!swayTree(swaySocketFor(s), json)) return;
  const nlohmann::json tree = nlohmann::json::parse(json, nullptr, false);
  if (tree.is_discarded()) return;
  std::vector<DesktopWindow> floating, tiled;
  collectViews(tree, origin, scale, floating, tiled, false);
  windows = std::move(floating);
  for (auto& w : tiled) windows.push_back(std::move(w));
}

namespace {

// One listing through a manager bound for it: every toplevel is announced at
// once, each followed by its details and a done event.
struct ToplevelList {
  struct Entry {
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    ToplevelInfo info;
    bool closed = false;
  };
  std::vector<std::unique_ptr<Entry>> entries;
  bool finished = false;

  static void onToplevel(void* d, zwlr_foreign_toplevel_manager_v1*,
                         zwlr_foreign_toplevel_handle_v1* h) {
    auto* list = static_cast<ToplevelList*>(d);
    auto e = std::make_unique<Entry>();
    e->handle = h;
    zwlr_foreign_toplevel_handle_v1_add_listener(h, &kHandleListener, e.get());
    list->entries.push_back(std::move(e));
  }
  static void onFinished(void* d, zwlr_foreign_toplevel_manager_v1*) {
    static_cast<ToplevelList*>(d)->finished = true;
  }
  static void onTitle(void* d, zwlr_foreign_toplevel_handle_v1*, const char* t) {
    static_cast<Entry*>(d)->info.title = t;
  }
  static void onAppId(void* d, zwlr_foreign_toplevel_handle_v1*, const char* a) {
    static_cast<Entry*>(d)->info.appId = a;
  }
  static void onOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void onState(void* d, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
    auto* e = static_cast<Entry*>(d);
    e->info.activated = e->info.minimized = false;
    const auto* v = static_cast<const uint32_t*>(states->data);
    for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
      if (v[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) e->info.activated = true;
      if (v[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) e->info.minimized = true;
    }
  }
  static void onDone(void*, zwlr_foreign_toplevel_handle_v1*) {}
  static void onClosed(void* d, zwlr_foreign_toplevel_handle_v1*) {
    static_cast<Entry*>(d)->closed = true;
  }
  static void onParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
  static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {onToplevel,
                                                                                 onFinished};
  static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandleListener = {
      onTitle, onAppId, onOutput, onOutput, onState, onDone, onClosed, onParent};
};

}  // namespace

bool toplevels(const std::string& desktopName, std::vector<ToplevelInfo>& out, std::string& error) {
  return withSession(desktopName, error, true, [&](Session& s) {
    out.clear();
    uint32_t name = 0, version = 0;
    if (!s.findGlobal(zwlr_foreign_toplevel_manager_v1_interface.name, name, version)) return true;
    auto* manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        s.registry(), name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
    ToplevelList list;
    zwlr_foreign_toplevel_manager_v1_add_listener(manager, &ToplevelList::kManagerListener, &list);
    // The announcements, then their details.
    bool ok = wl_display_roundtrip(s.display()) >= 0 && wl_display_roundtrip(s.display()) >= 0;
    zwlr_foreign_toplevel_manager_v1_stop(manager);
    ok = ok && s.dispatchUntil([&] { return list.finished; });
    for (auto& e : list.entries) {
      if (ok && !e->closed) out.push_back(e->info);
      zwlr_foreign_toplevel_handle_v1_destroy(e->handle);
    }
    // The manager is gone once finished; its proxy still needs freeing.
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
    return ok;
  });
}

bool topLevelWindows(const std::string& desktopName, std::vector<DesktopWindow>& windows,
                     Rect& primary, std::string& error) {
  return withSession(desktopName, error, true, [&](Session& s) {
    listWindows(s, windows, primary);
    return true;
  });
}

}  // namespace wayland
}  // namespace dcap
