// The desktop capture add-on on macOS, module "binding": CaptureScreenSync,
// the composed desktop image as R, G, B, 255 bytes with the bitmap's own row
// stride, and GetDesktopWindowBounds, the listed on-screen windows. The work
// is the desktop interface's (common/desktop.h, platform/macos); what this
// build's script sees differently from the other platforms is here: the two
// functions alone, the diagnostic lines around each call, and each window's
// properties in the order name, top, left, width, height.
//
// Every call runs on the calling instance's thread (the main thread or a
// worker's). C++ exceptions become script Errors
// (NODE_ADDON_API_CPP_EXCEPTIONS_ALL).

#include <napi.h>

#include <string>
#include <vector>

#include "binding/native/macos_addon.h"

namespace dcap {
namespace macos {
namespace {

// Arguments are ignored.
Napi::Value CaptureScreenSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PixelBlock block = captureDesktop(env);
  return wrapPixelBlock(env, block);
}

// Arguments are ignored. Properties in the order name, top, left, width,
// height; each bound is the low 32 bits of the truncated value.
Napi::Value GetDesktopWindowBounds(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<WindowBounds> list;
  std::string error;
  diagnosticLine("getDesktopWindowBounds Start...");
  const bool listed = desktop::listedWindows(desktop::defaultDesktopName(), list, error);
  diagnosticLine("getDesktopWindowBounds End...");
  if (!listed) throw desktopError(env, error);
  Napi::Array result = Napi::Array::New(env);
  uint32_t index = 0;
  for (const WindowBounds& b : list) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("name", Napi::String::New(env, b.name));
    o.Set("top", Napi::Number::New(env, low32(b.top)));
    o.Set("left", Napi::Number::New(env, low32(b.left)));
    o.Set("width", Napi::Number::New(env, low32(b.width)));
    o.Set("height", Napi::Number::New(env, low32(b.height)));
    result.Set(index++, o);
  }
  return result;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  diagnosticsQuiet();  // the setting is read once, when the add-on loads
  choosePlatformPath();
  setFunction(env, exports, "CaptureScreenSync", CaptureScreenSync);
  setFunction(env, exports, "GetDesktopWindowBounds", GetDesktopWindowBounds);
  return exports;
}

}  // namespace
}  // namespace macos
}  // namespace dcap

static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  return dcap::macos::Init(env, exports);
}

NODE_API_MODULE(binding, InitModule)
