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
#include "common/desktop_script.h"
#include "common/save_image.h"
#include "common/screen_layout.h"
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
  std::vector<WindowBounds> listed;
  std::string error;
  if (!desktop::listedWindows(desktop::defaultDesktopName(), listed, error)) {
    throw desktopError(env, error);
  }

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
    entry.Set(top, Napi::Number::New(env, static_cast<double>(w.top)));
    entry.Set(left, Napi::Number::New(env, static_cast<double>(w.left)));
    entry.Set(width, Napi::Number::New(env, static_cast<double>(w.width)));
    entry.Set(height, Napi::Number::New(env, static_cast<double>(w.height)));
    entry.Set(name, Napi::String::New(env, w.name));
    result.Set(static_cast<uint32_t>(i), entry);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Monitors, rectangles and windows

Napi::Value GetMonitors(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<MonitorInfo> monitors;
  std::string error;
  if (!desktop::monitors(desktop::defaultDesktopName(), monitors, error)) {
    throw desktopError(env, error);
  }
  return monitorsToScript(env, monitors);
}

// Reads left, top, width, height from arguments `first` to `first + 3`.
Rect rectArguments(const Napi::CallbackInfo& info, const char* fn, size_t first) {
  Napi::Env env = info.Env();
  static const char* const kNames[] = {"left", "top", "width", "height"};
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    if (!info[first + i].IsNumber()) {
      throw Napi::TypeError::New(env, std::string(fn) + ": argument " +
                                          std::to_string(first + i + 1) + " (" + kNames[i] +
                                          ") must be an integer");
    }
    v[i] = info[first + i].As<Napi::Number>().DoubleValue();
  }
  Rect rect;
  switch (checkCaptureRect(v[0], v[1], v[2], v[3], kMaxBufferLength, rect)) {
    case RectProblem::none:
      return rect;
    case RectProblem::notInteger:
      throw Napi::TypeError::New(env, std::string(fn) +
                                          ": left, top, width and height must be integers of "
                                          "32-bit screen coordinates");
    case RectProblem::empty:
      throw Napi::RangeError::New(env, std::string(fn) + ": a rectangle of " +
                                           std::to_string(static_cast<long long>(v[2])) + "x" +
                                           std::to_string(static_cast<long long>(v[3])) +
                                           " has no pixels");
    case RectProblem::tooLarge:
      break;
  }
  throw Napi::RangeError::New(env, std::string(fn) + ": 4 * width * height bytes exceed the " +
                                       "largest Buffer (" + std::to_string(kMaxBufferLength) +
                                       " bytes)");
}

uint64_t windowIdArgument(const Napi::CallbackInfo& info, const char* fn) {
  Napi::Env env = info.Env();
  constexpr double kMaxSafe = 9007199254740991.0;  // 2^53 - 1
  const double id = info[0].IsNumber() ? info[0].As<Napi::Number>().DoubleValue() : -1;
  if (!(id >= 0 && id <= kMaxSafe && static_cast<double>(static_cast<uint64_t>(id)) == id)) {
    throw Napi::TypeError::New(env, std::string(fn) +
                                        ": argument 1 (id) must be a window id, a non-negative "
                                        "integer");
  }
  return static_cast<uint64_t>(id);
}

// { cursor } of an options argument (undefined: none given).
bool cursorOption(const Napi::CallbackInfo& info, size_t index, const char* fn) {
  Napi::Value v = info[index];
  if (v.IsUndefined()) return false;
  if (!v.IsObject() || v.IsFunction()) {
    throw Napi::TypeError::New(info.Env(), std::string(fn) + ": argument " +
                                               std::to_string(index + 1) +
                                               " (options) must be an object");
  }
  return v.As<Napi::Object>().Get("cursor").ToBoolean().Value();
}

// Draws the pointer into a capture of `area`; false with `error` when the
// pointer cannot be read.
bool addCursor(const std::string& desktopName, PixelBlock& block, const Rect& area,
               std::string& error) {
  CursorImage cursor;
  if (!desktop::cursorImage(desktopName, cursor, error)) return false;
  drawCursor(block.data, static_cast<size_t>(block.width) * 4, area, cursor);
  return true;
}

Napi::Error noWindowError(Napi::Env env, uint64_t id) {
  Napi::Error e = Napi::Error::New(env, "no window with id " + std::to_string(id));
  e.Set("code", Napi::String::New(env, "ENOWINDOW"));
  return e;
}

Napi::Object windowCaptureToScript(Napi::Env env, PixelBlock& block, const WindowCapture& info) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("left", Napi::Number::New(env, info.rect.left));
  o.Set("top", Napi::Number::New(env, info.rect.top));
  o.Set("width", Napi::Number::New(env, info.rect.width()));
  o.Set("height", Napi::Number::New(env, info.rect.height()));
  o.Set("covered", Napi::Boolean::New(env, info.covered));
  o.Set("data", wrapPixelBlock(env, block));
  return o;
}

// A capture that runs on a pool thread and ends in an error-first callback:
// (null, result) or (error).
class DesktopCaptureWorker : public Napi::AsyncWorker {
 public:
  DesktopCaptureWorker(const Napi::Function& callback, const char* name)
      : Napi::AsyncWorker(callback, name), desktopName_(desktop::defaultDesktopName()) {}
  ~DesktopCaptureWorker() override { releasePixelBlock(block_); }

  // Through callScript(): what the callback throws is an uncaught
  // exception, and an instance that is ending gets no call.
  void OnOK() override {
    Napi::Env env = Env();
    Napi::HandleScope scope(env);
    napi_value result = nullptr;
    try {
      result = makeResult(env);
    } catch (const Napi::Error& e) {
      callScript(env, Callback().Value(), {e.Value()});
      return;
    } catch (...) {
      return;  // out of memory on the way: the call is lost, the process is not
    }
    callScript(env, Callback().Value(), {env.Null(), result});
  }

  void OnError(const Napi::Error& e) override {
    Napi::Env env = Env();
    Napi::HandleScope scope(env);
    napi_value error = nullptr;
    try {
      error = errorValue(env, e);
    } catch (...) {
      return;
    }
    callScript(env, Callback().Value(), {error});
  }

 protected:
  virtual Napi::Value makeResult(Napi::Env env) = 0;
  virtual Napi::Value errorValue(Napi::Env env, const Napi::Error& e) {
    return desktopError(env, e.Message()).Value();
  }

  const std::string desktopName_;
  PixelBlock block_;
};

class CaptureRectWorker : public DesktopCaptureWorker {
 public:
  CaptureRectWorker(const Napi::Function& callback, const Rect& rect, bool cursor)
      : DesktopCaptureWorker(callback, "dcap:CaptureRect"), rect_(rect), cursor_(cursor) {}

  void Execute() override {
    std::string error;
    try {
      if (desktop::captureRect(desktopName_, rect_, block_, error) &&
          (!cursor_ || addCursor(desktopName_, block_, rect_, error))) {
        return;
      }
      releasePixelBlock(block_);
    } catch (const std::exception&) {
      error = "out of memory while capturing a rectangle";
    }
    SetError(error);
  }

 protected:
  Napi::Value makeResult(Napi::Env env) override { return wrapPixelBlock(env, block_); }

 private:
  const Rect rect_;
  const bool cursor_;
};

class CaptureWindowWorker : public DesktopCaptureWorker {
 public:
  CaptureWindowWorker(const Napi::Function& callback, uint64_t id, bool cursor)
      : DesktopCaptureWorker(callback, "dcap:CaptureWindow"), id_(id), cursor_(cursor) {}

  void Execute() override {
    std::string error;
    try {
      result_ = desktop::captureWindow(desktopName_, id_, block_, info_, error);
      if (result_ == WindowCaptureResult::captured && cursor_ &&
          !addCursor(desktopName_, block_, info_.rect, error)) {
        releasePixelBlock(block_);
        result_ = WindowCaptureResult::failed;
      }
    } catch (const std::exception&) {
      result_ = WindowCaptureResult::failed;
      error = "out of memory while capturing a window";
    }
    if (result_ == WindowCaptureResult::captured && block_.length > kMaxBufferLength) {
      releasePixelBlock(block_);
      result_ = WindowCaptureResult::failed;
      error = "the window is larger than the largest Buffer";
    }
    if (result_ != WindowCaptureResult::captured) SetError(error.empty() ? "no window" : error);
  }

 protected:
  Napi::Value makeResult(Napi::Env env) override {
    return windowCaptureToScript(env, block_, info_);
  }
  Napi::Value errorValue(Napi::Env env, const Napi::Error& e) override {
    if (result_ == WindowCaptureResult::noWindow) return noWindowError(env, id_).Value();
    return e.Value();
  }

 private:
  const uint64_t id_;
  const bool cursor_;
  WindowCaptureResult result_ = WindowCaptureResult::failed;
  WindowCapture info_;
};

Napi::Function callbackArgument(const Napi::CallbackInfo& info, size_t index, const char* fn) {
  if (!info[index].IsFunction()) {
    throw Napi::TypeError::New(info.Env(), std::string(fn) + ": argument " +
                                               std::to_string(index + 1) +
                                               " (callback) must be a function");
  }
  return info[index].As<Napi::Function>();
}

Napi::Value CaptureRect(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Rect rect = rectArguments(info, "CaptureRect", 0);
  const bool cursor = cursorOption(info, 4, "CaptureRect");
  const std::string name = desktop::defaultDesktopName();
  PixelBlock block;
  std::string error;
  if (!desktop::captureRect(name, rect, block, error) ||
      (cursor && !addCursor(name, block, rect, error))) {
    releasePixelBlock(block);
    throw desktopError(env, error);
  }
  return wrapPixelBlock(env, block);
}

// CaptureRectAsync(left, top, width, height[, options], callback):
// CaptureRect on a pool thread; callback(null, buffer) or callback(error).
Napi::Value CaptureRectAsync(const Napi::CallbackInfo& info) {
  const Rect rect = rectArguments(info, "CaptureRectAsync", 0);
  const bool withOptions = !info[4].IsFunction();
  const bool cursor = withOptions && cursorOption(info, 4, "CaptureRectAsync");
  const Napi::Function callback = callbackArgument(info, withOptions ? 5 : 4, "CaptureRectAsync");
  (new CaptureRectWorker(callback, rect, cursor))->Queue();
  return info.Env().Undefined();
}

Napi::Value GetWindows(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::string name = desktop::defaultDesktopName();
  std::vector<WindowInfo> windows;
  std::vector<MonitorInfo> monitors;
  std::string error;
  if (!desktop::windowsAndMonitors(name, windows, monitors, error)) {
    throw desktopError(env, error);
  }
  return windowsToScript(env, windows, monitors);
}

Napi::Value CaptureWindow(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const uint64_t id = windowIdArgument(info, "CaptureWindow");
  const bool cursor = cursorOption(info, 1, "CaptureWindow");
  const std::string name = desktop::defaultDesktopName();
  PixelBlock block;
  WindowCapture capture;
  std::string error;
  switch (desktop::captureWindow(name, id, block, capture, error)) {
    case WindowCaptureResult::captured:
      if (cursor && !addCursor(name, block, capture.rect, error)) {
        releasePixelBlock(block);
        throw desktopError(env, error);
      }
      break;
    case WindowCaptureResult::noWindow:
      throw noWindowError(env, id);
    case WindowCaptureResult::failed:
      throw desktopError(env, error);
  }
  if (block.length > kMaxBufferLength) {
    releasePixelBlock(block);
    throw Napi::RangeError::New(env, "CaptureWindow: the window is larger than the largest Buffer");
  }
  return windowCaptureToScript(env, block, capture);
}

// CaptureWindowAsync(id[, options], callback): CaptureWindow on a pool thread.
Napi::Value CaptureWindowAsync(const Napi::CallbackInfo& info) {
  const uint64_t id = windowIdArgument(info, "CaptureWindowAsync");
  const bool withOptions = !info[1].IsFunction();
  const bool cursor = withOptions && cursorOption(info, 1, "CaptureWindowAsync");
  const Napi::Function callback = callbackArgument(info, withOptions ? 2 : 1, "CaptureWindowAsync");
  (new CaptureWindowWorker(callback, id, cursor))->Queue();
  return info.Env().Undefined();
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
  setFunction(env, exports, "GetMonitors", GetMonitors);
  setFunction(env, exports, "CaptureRect", CaptureRect);
  setFunction(env, exports, "CaptureRectAsync", CaptureRectAsync);
  setFunction(env, exports, "GetWindows", GetWindows);
  setFunction(env, exports, "CaptureWindow", CaptureWindow);
  setFunction(env, exports, "CaptureWindowAsync", CaptureWindowAsync);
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
