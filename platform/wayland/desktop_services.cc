// mutter's screen cast and KWin's ScreenShot2 (see desktop_services.h).

#include "platform/wayland/desktop_services.h"

#if __has_include(<pipewire/pipewire.h>) && __has_include(<dbus/dbus.h>)
#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "platform/wayland/dbus_library.h"
#include "platform/wayland/wayland_session.h"

namespace dcap {
namespace wayland {
namespace {

constexpr int kCallTimeoutMs = 5000;

// ---------------------------------------------------------------------------
// libpipewire-0.3, loaded on first use. The spa_* helpers are inline
// functions of its headers; the pw_* functions come from the table.

struct PipeWireFunctions {
#define DCAP_PW_FUNCTIONS(X)                                                                     \
  X(pw_init)                                                                                     \
  X(pw_thread_loop_new)                                                                          \
  X(pw_thread_loop_start)                                                                        \
  X(pw_thread_loop_stop)                                                                         \
  X(pw_thread_loop_destroy)                                                                      \
  X(pw_thread_loop_lock)                                                                         \
  X(pw_thread_loop_unlock) X(pw_thread_loop_get_loop) X(pw_thread_loop_signal)                   \
      X(pw_thread_loop_timed_wait) X(pw_context_new) X(pw_context_destroy) X(pw_context_connect) \
          X(pw_core_disconnect) X(pw_stream_new) X(pw_stream_add_listener) X(pw_stream_connect)  \
              X(pw_stream_dequeue_buffer) X(pw_stream_queue_buffer) X(pw_stream_destroy)         \
                  X(pw_stream_update_params) X(pw_properties_new)
#define DCAP_PW_MEMBER(name) decltype(&::name) name = nullptr;
  DCAP_PW_FUNCTIONS(DCAP_PW_MEMBER)
#undef DCAP_PW_MEMBER
};

PipeWireFunctions pwTable;
const PipeWireFunctions* pwLoaded = nullptr;
std::string pwError;

const PipeWireFunctions* loadPipeWire(std::string& error) {
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      pwError = std::string("libpipewire-0.3.so.0 cannot be loaded (") + dlerror() +
                "): install libpipewire-0.3-0 for the GNOME capture path";
      return;
    }
#define DCAP_PW_RESOLVE(name)                                                 \
  pwTable.name = reinterpret_cast<decltype(pwTable.name)>(dlsym(lib, #name)); \
  if (pwTable.name == nullptr) {                                              \
    pwError = "libpipewire-0.3.so.0 lacks " #name;                            \
    return;                                                                   \
  }
    DCAP_PW_FUNCTIONS(DCAP_PW_RESOLVE)
#undef DCAP_PW_RESOLVE
    pwTable.pw_init(nullptr, nullptr);
    pwLoaded = &pwTable;
  });
  if (pwLoaded == nullptr) error = pwError;
  return pwLoaded;
}

// Copies 32-bit pixels into R, G, B, 255.
void copyPixels(bool bgr, const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                int32_t width, int32_t height) {
  if (bgr) {
    bgrxToRgba(src, srcStride, dst, dstStride, width, height);
    return;
  }
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
    uint8_t* d = dst + static_cast<size_t>(y) * dstStride;
    std::memcpy(d, s, static_cast<size_t>(width) * 4);
    for (int32_t x = 0; x < width; ++x) d[4 * x + 3] = 255;
  }
}

bool acquireScreen(Size size, PixelBlock& out, std::string& error) {
  const size_t stride = static_cast<size_t>(size.width) * 4;
  int fd = -1;
  out.data = ShmBlockPool::instance().acquire(stride * static_cast<size_t>(size.height), fd);
  if (out.data == nullptr) {
    error = "out of memory for a " + std::to_string(size.width) + "x" +
            std::to_string(size.height) + " capture";
    return false;
  }
  out.length = stride * static_cast<size_t>(size.height);
  out.width = size.width;
  out.height = size.height;
  out.owner = &ShmBlockPool::instance();
  fillBlack(out.data, stride, size.width, size.height);
  return true;
}

std::string rejected(const std::string& compositor, const std::string& what,
                     const std::string& why) {
  return compositor + " refused " + what + " (" + why + ")";
}

// ---------------------------------------------------------------------------
// mutter: org.gnome.Mutter.ScreenCast

constexpr const char* kMutterCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kMutterCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kMutterCastStream = "org.gnome.Mutter.ScreenCast.Stream";

class MutterCast;

// One monitor's stream and its last frame (guarded by the thread loop's lock).
struct CastStream {
  MutterCast* owner = nullptr;
  ServiceOutput output;
  std::string path;  // the D-Bus stream object
  uint32_t node = 0;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw info{};
  bool failed = false;
  std::string failure;
  std::vector<uint8_t> pixels;  // the last frame, width * 4 per row, as sent
  int32_t width = 0, height = 0;
  bool bgr = true;
  uint64_t frames = 0;
};

class MutterCast {
 public:
  ~MutterCast() { stop(); }

  bool start(const Target& target, const std::vector<ServiceOutput>& outputs, std::string& error);
  bool alive() const;
  bool matches(const std::vector<ServiceOutput>& outputs) const;
  bool grab(Size size, PixelBlock& out, std::string& error);

  pw_thread_loop* loop() const { return loop_; }

 private:
  void stop();
  bool connectStream(CastStream& s, std::string& error);

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* message);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onProcess(void* data);
  static const pw_stream_events kStreamEvents;

  std::unique_ptr<Bus> bus_;
  std::string session_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::vector<std::unique_ptr<CastStream>> streams_;
};

const pw_stream_events MutterCast::kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = onStateChanged;
  e.param_changed = onParamChanged;
  e.process = onProcess;
  return e;
}();

void MutterCast::onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                const char* message) {
  auto* s = static_cast<CastStream*>(data);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    s->failed = true;
    s->failure = message != nullptr ? message : "the stream ended";
    pwTable.pw_thread_loop_signal(s->owner->loop(), false);
  }
}

void MutterCast::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<CastStream*>(data);
  if (param == nullptr || id != SPA_PARAM_Format) return;
  if (spa_format_video_raw_parse(param, &s->info) < 0) return;
  s->bgr = s->info.format == SPA_VIDEO_FORMAT_BGRx || s->info.format == SPA_VIDEO_FORMAT_BGRA;
  // Shared memory only: the frames are read by the processor.
  uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  pwTable.pw_stream_update_params(s->stream, params, 1);
}

void MutterCast::onProcess(void* data) {
  auto* s = static_cast<CastStream*>(data);
  pw_buffer* newest = nullptr;
  // Only the newest buffer matters; older ones go straight back.
  while (pw_buffer* b = pwTable.pw_stream_dequeue_buffer(s->stream)) {
    if (newest != nullptr) pwTable.pw_stream_queue_buffer(s->stream, newest);
    newest = b;
  }
  if (newest == nullptr) return;
  const spa_buffer* buf = newest->buffer;
  if (buf->n_datas == 0 || buf->datas == nullptr) {
    pwTable.pw_stream_queue_buffer(s->stream, newest);
    return;
  }
  const spa_data& d = buf->datas[0];
  const int32_t w = static_cast<int32_t>(s->info.size.width);
  const int32_t h = static_cast<int32_t>(s->info.size.height);
  // Buffers without pixels (cursor-only updates, corrupted ones) keep the
  // last frame.
  if (d.data != nullptr && d.chunk != nullptr && d.chunk->size > 0 && d.maxsize > 0 &&
      (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && w > 0 && h > 0) {
    const size_t stride =
        d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : static_cast<size_t>(w) * 4;
    const size_t offset = d.chunk->offset % d.maxsize;
    if (stride >= static_cast<size_t>(w) * 4 &&
        offset + stride * static_cast<size_t>(h) <= d.maxsize) {
      const auto* src = static_cast<const uint8_t*>(d.data) + offset;
      s->pixels.resize(static_cast<size_t>(w) * 4 * static_cast<size_t>(h));
      for (int32_t y = 0; y < h; ++y) {
        std::memcpy(s->pixels.data() + static_cast<size_t>(y) * w * 4, src + y * stride,
                    static_cast<size_t>(w) * 4);
      }
      s->width = w;
      s->height = h;
      ++s->frames;
      pwTable.pw_thread_loop_signal(s->owner->loop(), false);
    }
  }
  pwTable.pw_stream_queue_buffer(s->stream, newest);
}

bool MutterCast::connectStream(CastStream& s, std::string& error) {
  s.owner = this;
  pw_properties* props =
      pwTable.pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                PW_KEY_MEDIA_ROLE, "Screen", nullptr);
  s.stream = pwTable.pw_stream_new(core_, "dcap-screen", props);
  if (s.stream == nullptr) {
    error = "PipeWire refused a stream";
    return false;
  }
  pwTable.pw_stream_add_listener(s.stream, &s.listener, &kStreamEvents, &s);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_rectangle defSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
  spa_fraction defRate{0, 1}, minRate{0, 1}, maxRate{1000, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pwTable.pw_stream_connect(s.stream, PW_DIRECTION_INPUT, s.node, flags, params, 1) < 0) {
    error = "PipeWire could not connect to the screen-cast stream";
    return false;
  }
  return true;
}

bool MutterCast::start(const Target& target, const std::vector<ServiceOutput>& outputs,
                       std::string& error) {
  const DBusFunctions& d = dbus();
  bus_ = Bus::open(target.sessionBus, error);
  if (!bus_) return false;
  d.dbus_bus_add_match(bus_->connection(),
                       "type='signal',interface='org.gnome.Mutter.ScreenCast.Stream',"
                       "member='PipeWireStreamAdded'",
                       nullptr);
  DBusMessage* m = d.dbus_message_new_method_call(kMutterCast, "/org/gnome/Mutter/ScreenCast",
                                                  kMutterCast, "CreateSession");
  Args(m).dict({});
  std::string why;
  DBusMessage* reply = bus_->call(m, kCallTimeoutMs, why);
  if (reply == nullptr || !firstObjectPath(reply, session_)) {
    if (reply != nullptr) d.dbus_message_unref(reply);
    error = rejected("mutter", "a screen-cast session (org.gnome.Mutter.ScreenCast)",
                     why.empty() ? "no session in the reply" : why);
    return false;
  }
  d.dbus_message_unref(reply);
  for (const ServiceOutput& o : outputs) {
    auto s = std::make_unique<CastStream>();
    s->output = o;
    m = d.dbus_message_new_method_call(kMutterCast, session_.c_str(), kMutterCastSession,
                                       "RecordMonitor");
    // cursor-mode 0: hidden, as in every other grab of this library.
    Args(m).str(o.name).dict({{"cursor-mode", 'u', 0, ""}});
    reply = bus_->call(m, kCallTimeoutMs, why);
    if (reply == nullptr || !firstObjectPath(reply, s->path)) {
      if (reply != nullptr) d.dbus_message_unref(reply);
      error = rejected("mutter", "to record the monitor '" + o.name + "'",
                       why.empty() ? "no stream in the reply" : why);
      return false;
    }
    d.dbus_message_unref(reply);
    streams_.push_back(std::move(s));
  }
  m = d.dbus_message_new_method_call(kMutterCast, session_.c_str(), kMutterCastSession, "Start");
  reply = bus_->call(m, kCallTimeoutMs, why);
  if (reply == nullptr) {
    const bool noDaemon =
        why.find("pipewire") != std::string::npos || why.find("PipeWire") != std::string::npos;
    error = noDaemon ? "mutter could not start the screen cast: the PipeWire daemon it streams "
                       "through is not running in this session (" +
                           why + ")"
                     : rejected("mutter", "to start the screen cast", why);
    return false;
  }
  d.dbus_message_unref(reply);
  for (auto& s : streams_) {
    DBusMessage* signal =
        bus_->waitForSignal(kMutterCastStream, "PipeWireStreamAdded", s->path, kCallTimeoutMs);
    if (signal == nullptr) {
      error = "mutter announced no PipeWire stream for the monitor '" + s->output.name + "'";
      return false;
    }
    DBusMessageIter it;
    if (d.dbus_message_iter_init(signal, &it) &&
        d.dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
      d.dbus_message_iter_get_basic(&it, &s->node);
    }
    d.dbus_message_unref(signal);
  }
  if (!loadPipeWire(error)) return false;
  loop_ = pwTable.pw_thread_loop_new("dcap-screen-cast", nullptr);
  if (loop_ == nullptr) {
    error = "PipeWire could not make a thread loop";
    return false;
  }
  context_ = pwTable.pw_context_new(pwTable.pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr || pwTable.pw_thread_loop_start(loop_) < 0) {
    error = "PipeWire could not start";
    return false;
  }
  pwTable.pw_thread_loop_lock(loop_);
  core_ = pwTable.pw_context_connect(context_, nullptr, 0);
  bool ok = core_ != nullptr;
  if (!ok) {
    error = std::string("cannot connect to the PipeWire daemon (") + std::strerror(errno) +
            "): mutter's screen cast needs it running in this session";
  }
  for (auto& s : streams_) {
    if (ok) ok = connectStream(*s, error);
  }
  pwTable.pw_thread_loop_unlock(loop_);
  return ok;
}

bool MutterCast::alive() const {
  if (!bus_ || !bus_->connected() || loop_ == nullptr) return false;
  pwTable.pw_thread_loop_lock(loop_);
  bool ok = true;
  for (const auto& s : streams_) ok = ok && !s->failed;
  pwTable.pw_thread_loop_unlock(loop_);
  return ok;
}

bool MutterCast::matches(const std::vector<ServiceOutput>& outputs) const {
  if (outputs.size() != streams_.size()) return false;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].name != streams_[i]->output.name) return false;
  }
  return true;
}

void MutterCast::stop() {
  if (loop_ != nullptr) {
    pwTable.pw_thread_loop_lock(loop_);
    for (auto& s : streams_) {
      if (s->stream != nullptr) pwTable.pw_stream_destroy(s->stream);
      s->stream = nullptr;
    }
    if (core_ != nullptr) pwTable.pw_core_disconnect(core_);
    core_ = nullptr;
    pwTable.pw_thread_loop_unlock(loop_);
    pwTable.pw_thread_loop_stop(loop_);
    if (context_ != nullptr) pwTable.pw_context_destroy(context_);
    pwTable.pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }
  if (bus_ && !session_.empty() && bus_->connected()) {
    DBusMessage* m = dbus().dbus_message_new_method_call(kMutterCast, session_.c_str(),
                                                         kMutterCastSession, "Stop");
    std::string ignored;
    if (DBusMessage* reply = bus_->call(m, 1000, ignored)) dbus().dbus_message_unref(reply);
  }
  bus_.reset();
}

bool MutterCast::grab(Size size, PixelBlock& out, std::string& error) {
  pwTable.pw_thread_loop_lock(loop_);
  // The first frame of each stream; after it, the last frame is the screen.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
  for (;;) {
    bool ready = true;
    for (const auto& s : streams_) {
      if (s->failed) {
        error = "mutter's screen cast of the monitor '" + s->output.name + "' ended (" +
                s->failure + ")";
        pwTable.pw_thread_loop_unlock(loop_);
        return false;
      }
      ready = ready && s->frames > 0;
    }
    if (ready) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      error = "mutter's screen cast sent no frame within " + std::to_string(kCallTimeoutMs) + " ms";
      pwTable.pw_thread_loop_unlock(loop_);
      return false;
    }
    pwTable.pw_thread_loop_timed_wait(loop_, static_cast<int>((left + 999) / 1000));
  }
  bool ok = acquireScreen(size, out, error);
  for (const auto& s : streams_) {
    if (!ok) break;
    const Rect& p = s->output.place;
    const int32_t w = std::min({s->width, p.width(), size.width - p.left});
    const int32_t h = std::min({s->height, p.height(), size.height - p.top});
    if (w <= 0 || h <= 0 || p.left < 0 || p.top < 0) continue;
    const size_t stride = static_cast<size_t>(size.width) * 4;
    copyPixels(s->bgr, s->pixels.data(), static_cast<size_t>(s->width) * 4,
               out.data + static_cast<size_t>(p.top) * stride + static_cast<size_t>(p.left) * 4,
               stride, w, h);
  }
  pwTable.pw_thread_loop_unlock(loop_);
  return ok;
}

// One cast per desktop, kept for the process's life (or until it ends).
std::mutex castsMutex;
std::map<std::string, std::unique_ptr<MutterCast>>& casts() {
  static auto* m = new std::map<std::string, std::unique_ptr<MutterCast>>();
  return *m;
}

// The running cast for `target`, started when needed. castsMutex held.
MutterCast* castFor(const Target& target, const std::vector<ServiceOutput>& outputs,
                    std::string& error) {
  std::unique_ptr<MutterCast>& cast = casts()[target.socketPath];
  if (cast && (!cast->alive() || !cast->matches(outputs))) cast.reset();
  if (!cast) {
    auto fresh = std::make_unique<MutterCast>();
    if (!fresh->start(target, outputs, error)) return nullptr;
    cast = std::move(fresh);
  }
  return cast.get();
}

// ---------------------------------------------------------------------------
// mutter: org.gnome.Mutter.RemoteDesktop, linked to a screen cast

constexpr const char* kMutterDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";

class MutterInput final : public ServiceInput {
 public:
  ~MutterInput() override {
    if (bus_ && !session_.empty() && bus_->connected()) {
      DBusMessage* m = dbus().dbus_message_new_method_call(kMutterDesktop, session_.c_str(),
                                                           kMutterDesktopSession, "Stop");
      std::string ignored;
      if (DBusMessage* reply = bus_->call(m, 1000, ignored)) dbus().dbus_message_unref(reply);
    }
  }

  bool start(const Target& target, const std::vector<ServiceOutput>& outputs, std::string& error) {
    const DBusFunctions& d = dbus();
    bus_ = Bus::open(target.sessionBus, error);
    if (!bus_) return false;
    std::string why;
    DBusMessage* m = d.dbus_message_new_method_call(
        kMutterDesktop, "/org/gnome/Mutter/RemoteDesktop", kMutterDesktop, "CreateSession");
    DBusMessage* reply = bus_->call(m, kCallTimeoutMs, why);
    if (reply == nullptr || !firstObjectPath(reply, session_)) {
      if (reply != nullptr) d.dbus_message_unref(reply);
      error = rejected("mutter", "a remote-desktop session (org.gnome.Mutter.RemoteDesktop)",
                       why.empty() ? "no session in the reply" : why);
      return false;
    }
    d.dbus_message_unref(reply);
    m = d.dbus_message_new_method_call(kMutterDesktop, session_.c_str(),
                                       "org.freedesktop.DBus.Properties", "Get");
    Args(m).str(kMutterDesktopSession).str("SessionId");
    reply = bus_->call(m, kCallTimeoutMs, why);
    std::string id;
    const bool haveId = reply != nullptr && firstVariantString(reply, id);
    if (reply != nullptr) d.dbus_message_unref(reply);
    if (!haveId) {
      error = rejected("mutter", "the remote-desktop session's id", why.empty() ? "none" : why);
      return false;
    }
    // The linked cast's streams say which monitor a pointer position is on.
    m = d.dbus_message_new_method_call(kMutterCast, "/org/gnome/Mutter/ScreenCast", kMutterCast,
                                       "CreateSession");
    Args(m).dict({{"remote-desktop-session-id", 's', 0, id}});
    std::string cast;
    reply = bus_->call(m, kCallTimeoutMs, why);
    if (reply == nullptr || !firstObjectPath(reply, cast)) {
      if (reply != nullptr) d.dbus_message_unref(reply);
      error = rejected("mutter", "a screen cast linked to the remote-desktop session",
                       why.empty() ? "no session in the reply" : why);
      return false;
    }
    d.dbus_message_unref(reply);
    for (const ServiceOutput& o : outputs) {
      m = d.dbus_message_new_method_call(kMutterCast, cast.c_str(), kMutterCastSession,
                                         "RecordMonitor");
      Args(m).str(o.name).dict({{"cursor-mode", 'u', 0, ""}});
      Monitor monitor{o.place, ""};
      reply = bus_->call(m, kCallTimeoutMs, why);
      if (reply == nullptr || !firstObjectPath(reply, monitor.stream)) {
        if (reply != nullptr) d.dbus_message_unref(reply);
        error = rejected("mutter", "to record the monitor '" + o.name + "' for input",
                         why.empty() ? "no stream in the reply" : why);
        return false;
      }
      d.dbus_message_unref(reply);
      monitors_.push_back(monitor);
    }
    m = d.dbus_message_new_method_call(kMutterDesktop, session_.c_str(), kMutterDesktopSession,
                                       "Start");
    reply = bus_->call(m, kCallTimeoutMs, why);
    if (reply == nullptr) {
      error = rejected("mutter", "to start the remote-desktop session", why);
      return false;
    }
    d.dbus_message_unref(reply);
    return true;
  }

  bool movePointer(int32_t x, int32_t y) override {
    const Monitor* on = nullptr;
    for (const Monitor& m : monitors_) {
      if (x >= m.place.left && x < m.place.right && y >= m.place.top && y < m.place.bottom) {
        on = &m;
        break;
      }
    }
    if (on == nullptr) return false;
    DBusMessage* m = newCall("NotifyPointerMotionAbsolute");
    Args(m).str(on->stream).f64(x - on->place.left).f64(y - on->place.top);
    return send(m);
  }
  bool button(uint32_t code, bool pressed) override {
    DBusMessage* m = newCall("NotifyPointerButton");
    Args(m).i32(static_cast<int32_t>(code)).boolean(pressed);
    return send(m);
  }
  bool wheel(int32_t notches) override {
    DBusMessage* m = newCall("NotifyPointerAxisDiscrete");
    Args(m).u32(0 /* vertical */).i32(notches);
    return send(m);
  }
  bool key(uint32_t keysym, bool pressed) override {
    DBusMessage* m = newCall("NotifyKeyboardKeysym");
    Args(m).u32(keysym).boolean(pressed);
    return send(m);
  }

 private:
  struct Monitor {
    Rect place;
    std::string stream;
  };

  DBusMessage* newCall(const char* method) {
    return dbus().dbus_message_new_method_call(kMutterDesktop, session_.c_str(),
                                               kMutterDesktopSession, method);
  }
  // Waits for the reply, so that the events are in before the next grab.
  bool send(DBusMessage* m) {
    if (!bus_->connected()) {
      dbus().dbus_message_unref(m);
      return false;
    }
    std::string why;
    DBusMessage* reply = bus_->call(m, kCallTimeoutMs, why);
    if (reply == nullptr) return false;
    dbus().dbus_message_unref(reply);
    return true;
  }

  std::unique_ptr<Bus> bus_;
  std::string session_;
  std::vector<Monitor> monitors_;
};

// ---------------------------------------------------------------------------
// KWin: org.kde.KWin.ScreenShot2

struct KWinImage {
  uint32_t width = 0, height = 0, stride = 0, format = 0;
  std::vector<uint8_t> bytes;
};

// Reads `fd` to its end (or for at most kCallTimeoutMs).
void readAll(int fd, std::vector<uint8_t>& out) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
  uint8_t chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    pollfd pf{fd, POLLIN, 0};
    if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.insert(out.end(), chunk, chunk + n);
  }
}

std::mutex kwinMutex;

// The buses on which KWin gave pixels (kwinMutex held): asked again only on a
// new connection, or after a refusal.
std::set<std::string>& kwinAuthorised() {
  static auto* s = new std::set<std::string>();
  return *s;
}

// Calls ScreenShot2's `method` (CaptureWorkspace, CaptureArea) with the
// pipe its pixels come through. `area` is used by CaptureArea only.
bool kwinCapture(const Target& target, const char* method, const Rect& area, KWinImage& image,
                 std::string& error) {
  std::lock_guard<std::mutex> lock(kwinMutex);
  static std::map<std::string, std::unique_ptr<Bus>>* buses =
      new std::map<std::string, std::unique_ptr<Bus>>();
  std::unique_ptr<Bus>& bus = (*buses)[target.sessionBus];
  if (bus && !bus->connected()) bus.reset();
  if (!bus) {
    kwinAuthorised().erase(target.sessionBus);
    bus = Bus::open(target.sessionBus, error);
  }
  if (!bus) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("no pipe for KWin's pixels (") + std::strerror(errno) + ")";
    return false;
  }
  const DBusFunctions& d = dbus();
  DBusMessage* m = d.dbus_message_new_method_call("org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                                  "org.kde.KWin.ScreenShot2", method);
  Args args(m);
  if (std::strcmp(method, "CaptureArea") == 0) {
    args.i32(area.left)
        .i32(area.top)
        .u32(static_cast<uint32_t>(area.width()))
        .u32(static_cast<uint32_t>(area.height()));
  }
  args.dict({{"include-cursor", 'b', 0, ""}, {"native-resolution", 'b', 1, ""}}).fd(fds[1]);
  close(fds[1]);  // the message holds its own copy until it is sent
  // KWin may write before or after it replies: the pipe is drained meanwhile.
  std::thread reader([&] { readAll(fds[0], image.bytes); });
  std::string why;
  DBusMessage* reply = bus->call(m, kCallTimeoutMs, why);
  reader.join();
  close(fds[0]);
  if (reply == nullptr) {
    kwinAuthorised().erase(target.sessionBus);
    if (why.find("NoAuthorized") != std::string::npos) {
      error = "KWin does not authorise this process to take screenshots (" + why +
              "); KWin grants org.kde.KWin.ScreenShot2 to programs whose desktop file lists "
              "it in X-KDE-DBUS-Restricted-Interfaces";
    } else {
      error = rejected("KWin", "a screenshot (org.kde.KWin.ScreenShot2)", why);
    }
    return false;
  }
  VariantDict results;
  firstDict(reply, results);
  d.dbus_message_unref(reply);
  int64_t w = 0, h = 0, stride = 0, format = 0;
  if (!results.number("width", w) || !results.number("height", h) ||
      !results.number("stride", stride) || !results.number("format", format) || w <= 0 || h <= 0 ||
      stride < w * 4) {
    error = "KWin's screenshot reply lacks its size or layout";
    return false;
  }
  image.width = static_cast<uint32_t>(w);
  image.height = static_cast<uint32_t>(h);
  image.stride = static_cast<uint32_t>(stride);
  image.format = static_cast<uint32_t>(format);
  // QImage formats 4 (RGB32), 5 (ARGB32) and 6 (ARGB32, premultiplied): B, G, R, A bytes.
  if (format < 4 || format > 6) {
    error = "KWin sent a screenshot in the unsupported QImage format " + std::to_string(format);
    return false;
  }
  if (image.bytes.size() < static_cast<size_t>(stride) * static_cast<size_t>(h)) {
    error = "KWin sent " + std::to_string(image.bytes.size()) + " bytes of a " + std::to_string(w) +
            "x" + std::to_string(h) + " screenshot";
    return false;
  }
  kwinAuthorised().insert(target.sessionBus);
  return true;
}

}  // namespace

std::unique_ptr<ServiceInput> ServiceInput::open(ServicePath path, const Target& target,
                                                 const std::vector<ServiceOutput>& outputs,
                                                 std::string& error) {
  if (!loadDBus(error)) return nullptr;
  if (path != ServicePath::kMutter) {
    error = "no input service of this compositor is used yet";
    return nullptr;
  }
  auto input = std::make_unique<MutterInput>();
  if (!input->start(target, outputs, error)) return nullptr;
  return input;
}

ServicePath servicePathFor(const std::string& processName, const std::string& desktop) {
  if (processName == "gnome-shell" || processName == "mutter") return ServicePath::kMutter;
  if (processName.rfind("kwin_wayland", 0) == 0) return ServicePath::kKWin;
  if (!processName.empty()) return ServicePath::kNone;
  auto has = [&](const char* word) { return desktop.find(word) != std::string::npos; };
  if (has("GNOME")) return ServicePath::kMutter;
  if (has("KDE")) return ServicePath::kKWin;
  return ServicePath::kNone;
}

bool serviceReady(ServicePath path, const Target& target, const std::vector<ServiceOutput>& outputs,
                  std::string& error) {
  if (path == ServicePath::kNone) {
    error = "no capture service is known for this compositor";
    return false;
  }
  if (!loadDBus(error)) return false;
  if (path == ServicePath::kMutter) {
    std::lock_guard<std::mutex> lock(castsMutex);
    return castFor(target, outputs, error) != nullptr;
  }
  // A one-pixel grab asks KWin whether this process is authorised, once.
  {
    std::lock_guard<std::mutex> lock(kwinMutex);
    if (kwinAuthorised().count(target.sessionBus) != 0) return true;
  }
  KWinImage probe;
  return kwinCapture(target, "CaptureArea", Rect{0, 0, 1, 1}, probe, error);
}

bool serviceGrab(ServicePath path, const Target& target, const std::vector<ServiceOutput>& outputs,
                 Size size, PixelBlock& out, std::string& error) {
  if (path == ServicePath::kNone) {
    error = "no capture service is known for this compositor";
    return false;
  }
  if (!loadDBus(error)) return false;
  if (path == ServicePath::kMutter) {
    std::lock_guard<std::mutex> lock(castsMutex);
    MutterCast* cast = castFor(target, outputs, error);
    if (cast == nullptr) return false;
    if (cast->grab(size, out, error)) return true;
    casts().erase(target.socketPath);  // started afresh by the next call
    return false;
  }
  KWinImage image;
  if (!kwinCapture(target, "CaptureWorkspace", Rect{}, image, error)) return false;
  if (!acquireScreen(size, out, error)) return false;
  const int32_t w = std::min<int32_t>(static_cast<int32_t>(image.width), size.width);
  const int32_t h = std::min<int32_t>(static_cast<int32_t>(image.height), size.height);
  copyPixels(true, image.bytes.data(), image.stride, out.data, static_cast<size_t>(size.width) * 4,
             w, h);
  return true;
}

}  // namespace wayland
}  // namespace dcap

#else  // built without the PipeWire and D-Bus headers

namespace dcap {
namespace wayland {

ServicePath servicePathFor(const std::string& processName, const std::string& desktop) {
  return processName == "gnome-shell" || processName == "mutter" ||
                 processName.rfind("kwin_wayland", 0) == 0
             ? ServicePath::kMutter
             : ServicePath::kNone;
}

namespace {
const char* const kNotBuilt =
    "this build lacks the GNOME and KDE capture paths (built without libpipewire-0.3-dev and "
    "libdbus-1-dev)";
}  // namespace

std::unique_ptr<ServiceInput> ServiceInput::open(ServicePath, const Target&,
                                                 const std::vector<ServiceOutput>&,
                                                 std::string& error) {
  error = kNotBuilt;
  return nullptr;
}

bool serviceReady(ServicePath, const Target&, const std::vector<ServiceOutput>&,
                  std::string& error) {
  error = kNotBuilt;
  return false;
}

bool serviceGrab(ServicePath, const Target&, const std::vector<ServiceOutput>&, Size, PixelBlock&,
                 std::string& error) {
  error = kNotBuilt;
  return false;
}

}  // namespace wayland
}  // namespace dcap
#endif
