// The strata add-on: Open(path, callback) runs one interactive scrolling
// capture on a worker thread of the runtime's pool and calls `callback`
// with no arguments when it has ended; Close() asks the live capture to end.
#include <nan.h>

#include <string>
#include <utility>

#include "common/desktop.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "platform/x11/x11_capture_host.h"
#include "strata/core/capture_control.h"

namespace dcap {
namespace {

// One Open call. Execute runs the whole capture on the pool thread; the
// base class then calls the callback with no arguments on the main thread,
// whatever the capture's outcome (no error message is ever set).
class ScrollCaptureWorker : public Nan::AsyncWorker {
 public:
  // The desktop is named here, on the main thread: the pool thread must not
  // read the environment while script may be changing it.
  ScrollCaptureWorker(Nan::Callback* callback, NativePath outputPath)
      : Nan::AsyncWorker(callback, "strata:ScrollCapture"),
        outputPath_(std::move(outputPath)),
        desktopName_(desktop::defaultDesktopName()) {}

  void Execute() override {
    try {
      runScrollCapture(makeX11CaptureHost(desktopName_), outputPath_);
    } catch (...) {
      // Out of memory while the host was made, for instance: the capture
      // did not happen, and the callback still runs.
    }
  }

 private:
  NativePath outputPath_;
  std::string desktopName_;
};

NAN_METHOD(Open) {
  if (!info[1]->IsFunction()) {
    Nan::ThrowTypeError("Open: the second argument must be a callback function");
    return;
  }
  // Any value converts as String(value) does; a conversion that throws (a
  // Symbol, a throwing toString) leaves its exception to the caller.
  v8::Local<v8::String> text;
  if (!Nan::To<v8::String>(info[0]).ToLocal(&text)) return;
  Nan::Utf8String utf8(text);
  NativePath path = cutAtNul(*utf8, static_cast<size_t>(utf8.length()));
  auto* callback = new Nan::Callback(info[1].As<v8::Function>());
  Nan::AsyncQueueWorker(new ScrollCaptureWorker(callback, std::move(path)));
}

NAN_METHOD(Close) { requestCloseActiveCapture(); }

void initModule(v8::Local<v8::Object> exports, v8::Local<v8::Value> /*module*/, void* /*priv*/) {
  Nan::HandleScope scope;
  Nan::Set(exports, Nan::New("Open").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(Open)).ToLocalChecked());
  Nan::Set(exports, Nan::New("Close").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(Close)).ToLocalChecked());
}

}  // namespace
}  // namespace dcap

// The record carries the module's own name; the runtime loads it from
// whatever file name the build gives it (strata.node).
NODE_MODULE(lumoScreenshotMedia, dcap::initModule)
