// The strata add-on, module "lumoScreenshotMedia": Open(path, callback,
// options) runs one interactive scrolling capture on a thread of its own and
// calls `callback` with no arguments on the calling script thread when it
// has ended; Close() asks the live capture to end. `options` is optional:
// { pace: 'repaint' } takes each step's frame as soon as the window has
// repainted instead of a fixed tick after the step ('tick', the default);
// { onEnd(reason) } is called just before the callback with how the capture
// ended ("saved", "cancelled", "closed", "refused", "write-failed",
// "no-display").
//
// Only one capture is live in the process. The claim is taken inside Open,
// so the first Open wins and a Close in the same tick reaches it. A live
// capture keeps its script instance alive (through a thread-safe function)
// until its callback has run. When the instance goes away first (a worker
// that is terminated, the process exiting), the capture is closed and
// waited for, so no overlay outlives its caller; an end that comes after
// that wait gave up is dropped. What onEnd or the callback throws is an
// uncaught exception of the instance (common/addon_support.h).

#include <napi.h>

#include <chrono>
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
// options' onEnd, if any, and the channel's end. Made and freed on the
// instance's thread (freed by the function's finalizer).
struct EndReport {
  Napi::FunctionReference onEnd;
  std::shared_ptr<ScriptChannel> channel = std::make_shared<ScriptChannel>();
};

// The end of one Open on the instance's thread: onEnd(reason) when it was
// given, then the callback with no arguments. The receiver is the global
// object, as for every callback of the add-ons. The callback runs even when
// onEnd throws; that exception is reported as uncaught afterwards, then the
// callback's own. Nothing more runs once the instance is ending.
void reportEnd(Napi::Env env, Napi::Function callback, EndReport* report, const char* reason) {
  if (env == nullptr || callback.IsEmpty()) return;  // the instance is gone
  napi_value thrown = nullptr;
  if (!report->onEnd.IsEmpty()) {
    napi_value args[] = {nullptr};
    if (napi_create_string_utf8(env, reason, NAPI_AUTO_LENGTH, &args[0]) != napi_ok) return;
    if (callFunction(env, report->onEnd.Value(), 1, args, &thrown) == ScriptCall::Gone) return;
  }
  napi_value callbackThrew = nullptr;
  const ScriptCall called = callFunction(env, callback, 0, nullptr, &callbackThrew);
  if (called == ScriptCall::Gone) return;
  if (thrown != nullptr && !reportUncaught(env, thrown)) return;
  if (callbackThrew != nullptr) reportUncaught(env, callbackThrew);
}

// Hands the end of a capture to the instance's thread, unless the instance
// has already let go of the capture.
void deliverEnd(ScriptChannel& channel, EndReport* report, CaptureOutcome outcome) {
  const char* reason = outcomeName(outcome);
  channel.finish([report, reason](Napi::Env env, Napi::Function callback) {
    reportEnd(env, callback, report, reason);
  });
}

// The third argument of Open: undefined, or an object whose `pace` is
// undefined, 'tick' or 'repaint', and whose `onEnd`, if it is not
// undefined, is a function (put into `onEnd`).
CaptureOptions readOptions(Napi::Env env, Napi::Value value, Napi::Function& onEnd) {
  CaptureOptions options;
  if (value.IsUndefined()) return options;
  if (!value.IsObject()) {
    throw Napi::TypeError::New(env, "Open: the third argument must be an options object");
  }
  // A getter may throw: its exception goes to the caller.
  Napi::Value end = value.As<Napi::Object>().Get("onEnd");
  if (!end.IsUndefined()) {
    if (!end.IsFunction())
      throw Napi::TypeError::New(env, "Open: options.onEnd must be a function");
    onEnd = end.As<Napi::Function>();
  }
  Napi::Value pace = value.As<Napi::Object>().Get("pace");
  if (pace.IsUndefined()) return options;
  const std::string name = pace.IsString() ? pace.As<Napi::String>().Utf8Value() : std::string();
  if (name == "tick") {
    options.pace = ScrollPace::Tick;
  } else if (name == "repaint") {
    options.pace = ScrollPace::Repaint;
  } else {
    throw Napi::RangeError::New(env, "Open: options.pace must be 'tick' or 'repaint'");
  }
  return options;
}

Napi::Value Open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[1].IsFunction()) {
    throw Napi::TypeError::New(env, "Open: the second argument must be a callback function");
  }
  Napi::Function onEnd;
  const CaptureOptions options = readOptions(env, info[2], onEnd);
  // Any value converts as String(value) does; a conversion that throws (a
  // Symbol, a throwing toString) leaves its exception to the caller.
  const std::string utf8 = info[0].ToString().Utf8Value();
  NativePath path = cutAtNul(utf8.data(), utf8.size());

  auto* report = new EndReport();
  if (!onEnd.IsEmpty()) report->onEnd = Napi::Persistent(onEnd);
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
  try {
    std::thread([run, channel, report, options, path = std::move(path),
                 desktopName = std::move(desktopName)]() mutable {
      CaptureOutcome outcome = CaptureOutcome::NoDesktop;
      {
        std::unique_ptr<CaptureHost> host;
        try {
          host = makeCaptureHost(desktopName);
        } catch (const std::exception&) {
          // Out of memory: the capture cannot happen; the callback still runs.
        }
        outcome = runClaimedCapture(run->claim, std::move(host), path, options);
      }
      deliverEnd(*channel, report, outcome);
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
