// The strata add-on, module "lumoScreenshotMedia": Open(path, callback,
// options) runs one interactive scrolling capture on a thread of its own and
// calls `callback` with no arguments on the calling script thread when it
// has ended; Close() asks the live capture to end. `options` is optional:
// { pace: 'repaint' } takes each step's frame as soon as the window has
// repainted instead of a fixed tick after the step ('tick', the default);
// scroll, fromTop, direction, maxHeight, maxSteps, timeout, stepDelay,
// startDelay, scrollBarWidth and manual steer the capture (readOptions); region or
// window capture that source at once, without the overlay and the pick;
// { onFrame(info) } is called after each stitched frame with { index,
// offset, width, height, method }; { onEnd(reason, details) } is called
// just before the callback with how the capture ended ("saved", "stopped",
// "limit", "not-scrollable", "cancelled", "closed", "refused",
// "write-failed", "no-display", "unsupported", "no-window") and { written, method, frames, width,
// height }.
//
// Only one capture is live in the process. The claim is taken inside Open,
// so the first Open wins and a Close in the same tick reaches it. A live
// capture keeps its script instance alive (through a thread-safe function)
// until its callback has run. When the instance goes away first (a worker
// that is terminated, the process exiting), the capture is closed and
// waited for, so no overlay outlives its caller; an end that comes after
// that wait gave up is dropped. What onEnd, onFrame or the callback throws
// is an uncaught exception of the instance (common/addon_support.h).

#include <napi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "platform/win32/module_pin.h"
#endif
#include "common/addon_support.h"
#include "common/desktop.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "strata/core/capture_control.h"
#include "strata/core/scroll_method.h"
#include "strata/core/stitcher.h"

namespace dcap {
namespace {

// How long the end of a script instance waits for its capture to wind down
// after closing it (it stops at its next tick and saves what it has).
constexpr auto kTeardownWait = std::chrono::seconds(10);

// One capture started by Open, shared by its thread and its instance.
struct CaptureRun {
  std::shared_ptr<CaptureClaim> claim;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;

  void markDone() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ended.notify_all();
  }
  bool waitDone(std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return ended.wait_for(lock, timeout, [this] { return done; });
  }
};

// The captures that are running, to close them when their instance or the
// process ends.
class RunRegistry {
 public:
  void add(const std::shared_ptr<CaptureRun>& run) {
    std::lock_guard<std::mutex> lock(mutex_);
    prune();
    runs_.push_back(run);
  }
  // Closes every capture still running and waits (bounded) for each to end.
  void closeAll() {
    std::vector<std::shared_ptr<CaptureRun>> runs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runs.swap(runs_);
    }
    for (const auto& run : runs) run->claim->requestClose();
    for (const auto& run : runs) run->waitDone(kTeardownWait);
  }

 private:
  void prune() {
    std::vector<std::shared_ptr<CaptureRun>> live;
    for (auto& run : runs_) {
      std::lock_guard<std::mutex> lock(run->mutex);
      if (!run->done) live.push_back(std::move(run));
    }
    runs_.swap(live);
  }
  std::mutex mutex_;
  std::vector<std::shared_ptr<CaptureRun>> runs_;
};

// Per script instance (the main thread's, and each worker's).
struct Instance {
  RunRegistry runs;
};

// Every capture of the process, for the process's exit. Made on first use
// and never destroyed, so that exit handlers and late threads find it.
RunRegistry& processRuns() {
  static RunRegistry* registry = new RunRegistry();
  return *registry;
}

void closeCapturesAtExit() { processRuns().closeAll(); }

// The way from a capture's thread to its script instance: Open's
// thread-safe function, which the thread may use only while the instance
// holds it. When the instance ends while the thread is still busy (a Worker
// terminated, whose teardown gave up waiting for a capture that an X server
// stopped answering), the runtime releases the function; the function's
// finalizer shuts this channel first, and whatever the thread delivers
// after that is dropped. The finalizer waits for a delivery in progress.
class ScriptChannel {
 public:
  // Queues `call` (void(Napi::Env env, Napi::Function callback), run on the
  // instance's thread, with `env` null when the instance ended before it
  // ran). False when the channel is shut: `call` is dropped.
  template <typename Call>
  bool post(Call&& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ && tsfn_.NonBlockingCall(std::forward<Call>(call)) == napi_ok;
  }

  // The last post of the capture: queues `call` and lets the function go.
  template <typename Call>
  void finish(Call&& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
    tsfn_.NonBlockingCall(std::forward<Call>(call));
    tsfn_.Release();
    open_ = false;
  }

  void attach(Napi::ThreadSafeFunction tsfn) { tsfn_ = tsfn; }

  // From the function's finalizer, on the instance's thread.
  void shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  Napi::ThreadSafeFunction tsfn_;
  bool open_ = true;
};

// What Open's thread-safe function carries besides the callback: the
// options' onEnd and onFrame, if any, and the channel's end. Made and freed
// on the instance's thread (freed by the function's finalizer).
struct EndReport {
  Napi::FunctionReference onEnd;
  Napi::FunctionReference onFrame;
  std::shared_ptr<ScriptChannel> channel = std::make_shared<ScriptChannel>();
};

Napi::Value methodValue(Napi::Env env, ScrollMethod method) {
  if (method == ScrollMethod::Auto) return env.Null();
  return Napi::String::New(env, scrollMethodName(method));
}

// The end of one Open on the instance's thread: onEnd(reason, details) when
// it was given, then the callback with no arguments. The receiver is the
// global object, as for every callback of the add-ons. The callback runs
// even when onEnd throws; that exception is reported as uncaught afterwards,
// then the callback's own. Nothing more runs once the instance is ending.
void reportEnd(Napi::Env env, Napi::Function callback, EndReport* report, const char* reason,
               bool written, const CaptureSummary& summary) {
  if (env == nullptr || callback.IsEmpty()) return;  // the instance is gone
  napi_value thrown = nullptr;
  if (report != nullptr && !report->onEnd.IsEmpty()) {
    napi_value args[2] = {nullptr, nullptr};
    try {
      Napi::Object details = Napi::Object::New(env);
      details.Set("written", Napi::Boolean::New(env, written));
      details.Set("method", methodValue(env, summary.method));
      details.Set("frames", Napi::Number::New(env, summary.frames));
      details.Set("width", Napi::Number::New(env, summary.width));
      details.Set("height", Napi::Number::New(env, summary.height));
      args[0] = Napi::String::New(env, reason);
      args[1] = details;
    } catch (...) {
      return;  // the instance is ending, or no memory: the call is lost, the process is not
    }
    if (callFunction(env, report->onEnd.Value(), 2, args, &thrown) == ScriptCall::Gone) return;
  }
  napi_value callbackThrew = nullptr;
  if (callFunction(env, callback, 0, nullptr, &callbackThrew) == ScriptCall::Gone) return;
  if (thrown != nullptr && !reportUncaught(env, thrown)) return;
  if (callbackThrew != nullptr) reportUncaught(env, callbackThrew);
}

// Hands the end of a capture to the instance's thread, unless the instance
// has already let go of the capture.
void deliverEnd(ScriptChannel& channel, EndReport* report, CaptureOutcome outcome,
                const CaptureSummary& summary = CaptureSummary()) {
  const char* reason = outcomeName(outcome);
  const bool written = outcomeWritten(outcome);
  channel.finish([report, reason, written, summary](Napi::Env env, Napi::Function callback) {
    reportEnd(env, callback, report, reason, written, summary);
  });
}

// Hands one stitched frame to the instance's thread: onFrame(info). It
// never waits; an exception thrown by onFrame is reported as any callback's
// is, and the capture goes on. Dropped once the instance has let go.
void deliverFrame(ScriptChannel& channel, EndReport* report, const FrameProgress& p) {
  channel.post([report, p](Napi::Env env, Napi::Function) {
    if (env == nullptr || report == nullptr || report->onFrame.IsEmpty()) return;
    napi_value info = nullptr;
    try {
      Napi::Object object = Napi::Object::New(env);
      object.Set("index", Napi::Number::New(env, p.index));
      object.Set("offset", Napi::Number::New(env, p.offset));
      object.Set("width", Napi::Number::New(env, p.width));
      object.Set("height", Napi::Number::New(env, p.height));
      object.Set("method", methodValue(env, p.method));
      info = object;
    } catch (...) {
      return;
    }
    callScript(env, report->onFrame.Value(), {info});
  });
}

// An optional whole number option: undefined keeps `fallback`; anything
// but a number is a TypeError, a number that is not a whole number within
// [min, max] a RangeError.
int64_t readWhole(Napi::Env env, Napi::Object options, const char* name, int64_t min, int64_t max,
                  int64_t fallback) {
  Napi::Value v = options.Get(name);
  if (v.IsUndefined()) return fallback;
  const std::string what = std::string("Open: options.") + name;
  if (!v.IsNumber()) throw Napi::TypeError::New(env, what + " must be a number");
  const double d = v.As<Napi::Number>().DoubleValue();
  if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max)) || d != std::floor(d)) {
    throw Napi::RangeError::New(env, what + " must be a whole number from " + std::to_string(min) +
                                         " to " + std::to_string(max));
  }
  return static_cast<int64_t>(d);
}

// An optional string option that must be one of `names` (RangeError).
int readChoice(Napi::Env env, Napi::Object options, const char* name,
               const std::vector<const char*>& names, int fallback) {
  Napi::Value v = options.Get(name);
  if (v.IsUndefined()) return fallback;
  const std::string given = v.IsString() ? v.As<Napi::String>().Utf8Value() : std::string();
  for (size_t i = 0; i < names.size(); ++i) {
    if (v.IsString() && given == names[i]) return static_cast<int>(i);
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    list += (i == 0 ? "'" : i + 1 == names.size() ? " or '" : ", '") + std::string(names[i]) + "'";
  }
  throw Napi::RangeError::New(env, std::string("Open: options.") + name + " must be " + list);
}

Napi::Function readFunction(Napi::Env env, Napi::Object options, const char* name) {
  Napi::Value v = options.Get(name);
  if (v.IsUndefined()) return Napi::Function();
  if (!v.IsFunction()) {
    throw Napi::TypeError::New(env, std::string("Open: options.") + name + " must be a function");
  }
  return v.As<Napi::Function>();
}

// options.region { left, top, width, height } or options.window (a window
// id): the capture's source, given from script instead of the pick.
void readSource(Napi::Env env, Napi::Object o, CaptureOptions& options) {
  Napi::Value region = o.Get("region");
  Napi::Value window = o.Get("window");
  if (!region.IsUndefined() && !window.IsUndefined()) {
    throw Napi::TypeError::New(env, "Open: give options.region or options.window, not both");
  }
  if (!window.IsUndefined()) {
    if (!window.IsNumber())
      throw Napi::TypeError::New(env, "Open: options.window must be a number");
    const double d = window.As<Napi::Number>().DoubleValue();
    if (!(d >= 1 && d <= 9007199254740991.0) || d != std::floor(d)) {
      throw Napi::RangeError::New(
          env, "Open: options.window must be a window id (a whole number from 1)");
    }
    options.source = CaptureSource::Window;
    options.window = static_cast<uint64_t>(d);
    return;
  }
  if (region.IsUndefined()) return;
  if (!region.IsObject()) {
    throw Napi::TypeError::New(env, "Open: options.region must be { left, top, width, height }");
  }
  Napi::Object r = region.As<Napi::Object>();
  auto field = [&](const char* name) -> int32_t {
    Napi::Value v = r.Get(name);
    const std::string what = std::string("Open: options.region.") + name;
    if (!v.IsNumber()) throw Napi::TypeError::New(env, what + " must be a number");
    const double d = v.As<Napi::Number>().DoubleValue();
    if (!(d >= -1e9 && d <= 1e9) || d != std::floor(d)) {
      throw Napi::RangeError::New(env, what + " must be a whole number of pixels");
    }
    return static_cast<int32_t>(d);
  };
  const int32_t left = field("left");
  const int32_t top = field("top");
  const int32_t width = field("width");
  const int32_t height = field("height");
  if (width <= 0 || height <= 0) {
    throw Napi::RangeError::New(env, "Open: options.region has no pixels");
  }
  // The stitch needs room for a step and an overlap (columns for 'right').
  const bool across = options.direction == ScrollDirection::Right;
  if (!frameSizeUsable(across ? height : width, across ? width : height)) {
    throw Napi::RangeError::New(
        env, "Open: options.region must be at least " +
                 std::to_string(across ? kMinFrameHeight : kMinFrameWidth) + " x " +
                 std::to_string(across ? kMinFrameWidth : kMinFrameHeight) + " pixels");
  }
  options.source = CaptureSource::Region;
  options.region = Rect{left, top, left + width, top + height};
}

// Longest delay or timeout taken, in milliseconds (24 days: a timer's range).
constexpr int64_t kMaxDelayMs = 2147483647;

// The third argument of Open: undefined, or an options object (see the
// README): the pace, the scroll method, fromTop, the direction, the limits,
// the delays, the scroll-bar width, and the functions onEnd and onFrame.
// Every value is checked here, on the calling thread.
CaptureOptions readOptions(Napi::Env env, Napi::Value value, Napi::Function& onEnd,
                           Napi::Function& onFrame) {
  CaptureOptions options;
  if (value.IsUndefined()) return options;
  if (!value.IsObject()) {
    throw Napi::TypeError::New(env, "Open: the third argument must be an options object");
  }
  // A getter may throw: its exception goes to the caller.
  Napi::Object o = value.As<Napi::Object>();
  onEnd = readFunction(env, o, "onEnd");
  options.pace = readChoice(env, o, "pace", {"tick", "repaint"}, 0) == 0 ? ScrollPace::Tick
                                                                         : ScrollPace::Repaint;
  static const ScrollMethod kMethods[] = {ScrollMethod::Auto, ScrollMethod::Message,
                                          ScrollMethod::Wheel, ScrollMethod::Keys};
  options.method = kMethods[readChoice(env, o, "scroll", {"auto", "message", "wheel", "keys"}, 0)];
  if (options.method != ScrollMethod::Auto) {
    const std::vector<ScrollMethod> available = platformScrollMethods();
    if (std::find(available.begin(), available.end(), options.method) == available.end()) {
      throw Napi::RangeError::New(env, std::string("Open: options.scroll '") +
                                           scrollMethodName(options.method) +
                                           "' is not available on this platform");
    }
  }
  Napi::Value fromTop = o.Get("fromTop");
  if (!fromTop.IsUndefined()) {
    if (!fromTop.IsBoolean())
      throw Napi::TypeError::New(env, "Open: options.fromTop must be a boolean");
    options.fromTop = fromTop.As<Napi::Boolean>().Value();
  }
  Napi::Value manual = o.Get("manual");
  if (!manual.IsUndefined()) {
    if (!manual.IsBoolean())
      throw Napi::TypeError::New(env, "Open: options.manual must be a boolean");
    options.manual = manual.As<Napi::Boolean>().Value();
  }
  options.direction = readChoice(env, o, "direction", {"down", "right"}, 0) == 0
                          ? ScrollDirection::Down
                          : ScrollDirection::Right;
  options.maxExtent =
      static_cast<int32_t>(readWhole(env, o, "maxHeight", 1, kMaxImageHeight, kMaxImageHeight));
  options.maxSteps = static_cast<int32_t>(readWhole(env, o, "maxSteps", 1, kMaxDelayMs, 0));
  options.timeoutMs = static_cast<uint32_t>(readWhole(env, o, "timeout", 1, kMaxDelayMs, 0));
  options.stepDelayMs = static_cast<uint32_t>(
      readWhole(env, o, "stepDelay", kMinStepDelayMs, kMaxDelayMs, kDefaultStepDelayMs));
  options.startDelayMs = static_cast<uint32_t>(readWhole(env, o, "startDelay", 0, kMaxDelayMs, 0));
  options.scrollBarWidth =
      static_cast<int32_t>(readWhole(env, o, "scrollBarWidth", 0, 10000, kDefaultScrollBarWidth));
  onFrame = readFunction(env, o, "onFrame");
  readSource(env, o, options);
  return options;
}

Napi::Value Open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[1].IsFunction()) {
    throw Napi::TypeError::New(env, "Open: the second argument must be a callback function");
  }
  Napi::Function onEnd;
  Napi::Function onFrame;
  CaptureOptions options = readOptions(env, info[2], onEnd, onFrame);
  // Any value converts as String(value) does; a conversion that throws (a
  // Symbol, a throwing toString) leaves its exception to the caller.
  const std::string utf8 = info[0].ToString().Utf8Value();
  NativePath path = cutAtNul(utf8.data(), utf8.size());

  auto* report = new EndReport();
  if (!onEnd.IsEmpty()) report->onEnd = Napi::Persistent(onEnd);
  if (!onFrame.IsEmpty()) report->onFrame = Napi::Persistent(onFrame);
  std::shared_ptr<ScriptChannel> channel = report->channel;
  try {
    // The queue is unbounded: a post never waits for the instance's thread.
    channel->attach(Napi::ThreadSafeFunction::New(env, info[1].As<Napi::Function>(),
                                                  "strata:ScrollCapture", 0, 1, report,
                                                  [](Napi::Env, EndReport* r) {
                                                    r->channel->shut();
                                                    delete r;
                                                  }));
  } catch (...) {
    delete report;
    throw;
  }
  std::shared_ptr<CaptureClaim> claim = claimCapture();
  if (!claim) {
    // Another capture is live: refused at once, the callback runs soon.
    deliverEnd(*channel, report, CaptureOutcome::Refused);
    return env.Undefined();
  }

  auto run = std::make_shared<CaptureRun>();
  run->claim = std::move(claim);
  // The desktop is named here, on the main thread: the capture's thread must
  // not read the environment while script may be changing it.
  std::string desktopName = desktop::defaultDesktopName();
  if (!onFrame.IsEmpty()) {
    options.onFrame = [channel, report](const FrameProgress& p) {
      deliverFrame(*channel, report, p);
    };
  }
  try {
    std::thread([run, channel, report, options, path = std::move(path),
                 desktopName = std::move(desktopName)]() mutable {
      CaptureOutcome outcome = CaptureOutcome::NoDesktop;
      CaptureSummary summary;
      {
        std::unique_ptr<CaptureHost> host;
        try {
          host = makeCaptureHost(desktopName);
        } catch (const std::exception&) {
          // Out of memory: the capture cannot happen; the callback still runs.
        }
        outcome = runClaimedCapture(run->claim, std::move(host), path, options, &summary);
      }
      options.onFrame = nullptr;
      deliverEnd(*channel, report, outcome, summary);
      run->markDone();
    }).detach();
  } catch (const std::exception&) {
    // No thread for the capture: give the claim up and end as refused.
    run->claim.reset();
    deliverEnd(*channel, report, CaptureOutcome::Refused);
    return env.Undefined();
  }
  env.GetInstanceData<Instance>()->runs.add(run);
  processRuns().add(run);
  return env.Undefined();
}

Napi::Value Close(const Napi::CallbackInfo& info) {
  requestCloseActiveCapture();
  return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
#ifdef _WIN32
  // A capture's thread may end after its worker, and the worker's end would
  // unload this DLL under it.
  win32::pinThisModule();
#endif
  diagnosticsQuiet();  // the setting is read once, when the add-on loads
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(closeCapturesAtExit); });

  auto* instance = new Instance();
  env.SetInstanceData<Instance>(instance);
  // Before the instance data is freed: close this instance's captures and
  // let them end, so that none calls into an instance that is gone.
  env.AddCleanupHook([instance] { instance->runs.closeAll(); });

  setFunction(env, exports, "Open", Open);
  setFunction(env, exports, "Close", Close);
  return exports;
}

}  // namespace
}  // namespace dcap

// Registered through Node-API under the module name "lumoScreenshotMedia";
// the runtime loads it from whatever file name the build gives it
// (strata.node).
static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  return dcap::Init(env, exports);
}

NODE_API_MODULE(lumoScreenshotMedia, InitModule)
