// The desktop capture add-on, module "nativeUtils": screen grabs as raw RGBA
// Buffers, the virtual screen's size, the bounds of the shown top-level
// windows, and saving an encoded image as a JPEG file.
//
// Pixel blocks come from the platform backend and are handed to script
// without a copy: the Buffer owns them and GCFreeBuffer gives them back (to
// the backend's pool, or to free() for malloc'd blocks).

#include <napi.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/win32/gdiplus_addon.h"
#endif
#include "common/addon_support.h"
#include "common/desktop.h"
#include "common/save_image.h"
#include "common/utf8.h"

namespace dcap {
namespace {

std::string tooLargeMessage(const PixelBlock& block) {
  return "a capture of " + std::to_string(block.width) + "x" + std::to_string(block.height) +
         " pixels (" + std::to_string(block.length) +
         " bytes) is larger than the largest Buffer (" + std::to_string(kMaxBufferLength) +
         " bytes)";
}

// ---------------------------------------------------------------------------

Napi::Value SaveImage(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Checked before anything runs: converting the path may call script.
  ByteView image;
  if (!viewBytes(info[1], image)) {
    throw Napi::TypeError::New(env,
                               "SaveImage: argument 2 (image) must be a Buffer or a TypedArray");
  }
  // Any value converts as String(value) does; a conversion that throws (a
  // Symbol, a throwing toString) leaves its exception to the caller.
  const std::string utf8 = info[0].ToString().Utf8Value();
  const NativePath path = cutAtNul(utf8.data(), utf8.size());

  // Read after the path: its conversion may have run script that touched the
  // image's memory.
  viewBytes(info[1], image);
  std::vector<uint8_t> copy;
  const ByteView bytes = stableBytes(image, copy);
  std::string error;
  // The outcome is not reported: no file is written when the bytes are not an
  // image or the path cannot be written.
  saveImageAsJpeg(path, bytes.data, bytes.length, &error);
  return env.Undefined();
}

Napi::Value CaptureScreenSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PixelBlock block;
  std::string error;
  if (!desktop::captureScreen(desktop::defaultDesktopName(), block, error)) {
    throw desktopError(env, error);
  }
  if (block.length > kMaxBufferLength) {
    const std::string message = tooLargeMessage(block);
    releasePixelBlock(block);
    throw Napi::RangeError::New(env, message);
  }
  return wrapPixelBlock(env, block);
}

// One CaptureScreen call: the grab runs on a pool thread, the callback on
// the main thread with exactly one argument, the Buffer, or an Error when
// there was nothing to capture.
class CaptureScreenWorker : public Napi::AsyncWorker {
 public:
  // The desktop is named here, on the main thread: the pool thread must not
  // read the environment while script may be changing it.
  explicit CaptureScreenWorker(const Napi::Function& callback)
      : Napi::AsyncWorker(callback, "dcap:CaptureScreen"),
        desktopName_(desktop::defaultDesktopName()) {}

  ~CaptureScreenWorker() override { releasePixelBlock(block_); }

  void Execute() override {
    std::string error;
    bool captured = false;
    try {
      captured = desktop::captureScreen(desktopName_, block_, error);
    } catch (const std::exception&) {
      // Out of memory on the way (the block itself is checked): nothing may
      // leave a pool thread, so it reaches the callback as an Error.
      error = "out of memory while capturing the screen";
    }
    if (!captured) {
      SetError(error);
      return;
    }
    if (block_.length > kMaxBufferLength) {
      tooLarge_ = true;
      SetError(tooLargeMessage(block_));
      releasePixelBlock(block_);
    }
  }

  // The callback gets its argument through callScript(): what it throws is
  // an uncaught exception, and an instance that is ending gets no call.
  void OnOK() override {
    Napi::Env env = Env();
    napi_value result = nullptr;
    try {
      result = wrapPixelBlock(env, block_);
    } catch (const Napi::Error& e) {
      result = e.Value();
    } catch (...) {
      return;  // out of memory on the way: the call is lost, the process is not
    }
    callScript(env, Callback().Value(), {result});
  }

  void OnError(const Napi::Error& e) override {
    Napi::Env env = Env();
    napi_value error = nullptr;
    try {
      error = tooLarge_ ? Napi::RangeError::New(env, e.Message()).Value()
                        : desktopError(env, e.Message()).Value();
    } catch (...) {
      return;
    }
    callScript(env, Callback().Value(), {error});
  }

 private:
  const std::string desktopName_;
  PixelBlock block_;
  bool tooLarge_ = false;
};

Napi::Value CaptureScreen(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsFunction()) {
    throw Napi::TypeError::New(env, "CaptureScreen: argument 1 (callback) must be a function");
  }
  // The worker deletes itself once its callback has run.
  (new CaptureScreenWorker(info[0].As<Napi::Function>()))->Queue();
  return env.Undefined();
}

Napi::Value GetVirtualScreenSize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Size size;
  std::string error;
  if (!desktop::virtualScreenSize(desktop::defaultDesktopName(), size, error)) {
    throw desktopError(env, error);
  }
  Napi::Array result = Napi::Array::New(env, 2);
  result.Set(uint32_t{0}, Napi::Number::New(env, size.width));
  result.Set(uint32_t{1}, Napi::Number::New(env, size.height));
  return result;
}

Napi::Value GetDesktopWindowBounds(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<DesktopWindow> windows;
  Rect primary;
  std::string error;
  if (!desktop::topLevelWindows(desktop::defaultDesktopName(), windows, primary, error)) {
    throw desktopError(env, error);
  }
  const std::vector<WindowBounds> listed = filterDesktopWindows(windows, primary);

  Napi::String top = Napi::String::New(env, "top");
  Napi::String left = Napi::String::New(env, "left");
  Napi::String width = Napi::String::New(env, "width");
  Napi::String height = Napi::String::New(env, "height");
  Napi::String name = Napi::String::New(env, "name");
  Napi::Array result = Napi::Array::New(env, listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    const WindowBounds& w = listed[i];
    Napi::Object entry = Napi::Object::New(env);
    // Properties enumerate in the order they are set.
    entry.Set(top, Napi::Number::New(env, w.top));
    entry.Set(left, Napi::Number::New(env, w.left));
    entry.Set(width, Napi::Number::New(env, w.width));
    entry.Set(height, Napi::Number::New(env, w.height));
    entry.Set(name, Napi::String::New(env, w.name));
    result.Set(static_cast<uint32_t>(i), entry);
  }
  return result;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
#ifdef _WIN32
  win32::holdGdiplusForInstance(env);
#endif
  diagnosticsQuiet();  // the setting is read once, when the add-on loads
  setFunction(env, exports, "SaveImage", SaveImage);
  setFunction(env, exports, "CaptureScreenSync", CaptureScreenSync);
  setFunction(env, exports, "CaptureScreen", CaptureScreen);
  setFunction(env, exports, "GetVirtualScreenSize", GetVirtualScreenSize);
  setFunction(env, exports, "GetDesktopWindowBounds", GetDesktopWindowBounds);
  return exports;
}

}  // namespace
}  // namespace dcap

// Registered through Node-API under the module name "nativeUtils"; the
// runtime loads it from whatever file name the build gives it (binding.node).
static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  return dcap::Init(env, exports);
}

NODE_API_MODULE(nativeUtils, InitModule)
