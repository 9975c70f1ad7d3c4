// Internal add-on of the package on macOS, module "screenImage": what the
// two functions of "binding" cannot tell script. index.js uses it; it is
// not part of the package's API.
//
//   CaptureScreenImage() -> { width, height, stride, data }
//       the capture of CaptureScreenSync (common/desktop.h) with its geometry
//   GetMonitors() -> [{ id, name, left, top, width, height, workArea,
//                       scale, primary, points, imageScale, imageOrigin }]
//       the displays; left, top, width, height and workArea in pixels of the
//       composed image, points the display's bounds in the window list's
//       space, imageScale and imageOrigin the mapping of that space onto the
//       image: pixel = (point - imageOrigin) * imageScale
//   HasScreenCapturePermission() -> boolean
//   RequestScreenCapturePermission() -> boolean (shows the system's prompt)
//   CapturePath() -> 'screencapturekit' | 'coregraphics' | 'none'

#include <napi.h>

#include "binding/native/macos_addon.h"

namespace dcap {
namespace macos {
namespace {

Napi::Value CaptureScreenImage(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PixelBlock block = captureDesktop(env);
  const int32_t width = block.width;
  const int32_t height = block.height;
  Napi::Buffer<uint8_t> data = wrapPixelBlock(env, block);
  Napi::Object image = Napi::Object::New(env);
  image.Set("width", Napi::Number::New(env, width));
  image.Set("height", Napi::Number::New(env, height));
  // Rows of 4 bytes a pixel (the bitmap the capture draws into).
  image.Set("stride", Napi::Number::New(env, 4.0 * width));
  image.Set("data", data);
  return image;
}

Napi::Object rectObject(Napi::Env env, const PixelRect& r) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("left", Napi::Number::New(env, static_cast<double>(r.left)));
  o.Set("top", Napi::Number::New(env, static_cast<double>(r.top)));
  o.Set("width", Napi::Number::New(env, static_cast<double>(r.width)));
  o.Set("height", Napi::Number::New(env, static_cast<double>(r.height)));
  return o;
}

Napi::Value GetMonitors(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::vector<MonitorRecord> records = monitorRecords(kPlatformBridge.desktopLayout());
  Napi::Array result = Napi::Array::New(env, records.size());
  uint32_t index = 0;
  for (const MonitorRecord& m : records) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("id", Napi::Number::New(env, m.id));
    o.Set("name", Napi::String::New(env, m.name));
    o.Set("left", Napi::Number::New(env, static_cast<double>(m.bounds.left)));
    o.Set("top", Napi::Number::New(env, static_cast<double>(m.bounds.top)));
    o.Set("width", Napi::Number::New(env, static_cast<double>(m.bounds.width)));
    o.Set("height", Napi::Number::New(env, static_cast<double>(m.bounds.height)));
    o.Set("workArea", rectObject(env, m.workArea));
    o.Set("scale", Napi::Number::New(env, m.scale));
    o.Set("primary", Napi::Boolean::New(env, m.primary));
    Napi::Object points = Napi::Object::New(env);
    points.Set("left", Napi::Number::New(env, m.pointsLeft));
    points.Set("top", Napi::Number::New(env, m.pointsTop));
    points.Set("width", Napi::Number::New(env, m.pointsWidth));
    points.Set("height", Napi::Number::New(env, m.pointsHeight));
    o.Set("points", points);
    o.Set("imageScale", Napi::Number::New(env, m.imageScale));
    Napi::Object origin = Napi::Object::New(env);
    origin.Set("x", Napi::Number::New(env, m.imageOriginX));
    origin.Set("y", Napi::Number::New(env, m.imageOriginY));
    o.Set("imageOrigin", origin);
    result.Set(index++, o);
  }
  return result;
}

Napi::Value HasScreenCapturePermission(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), kPlatformBridge.hasPermission());
}

Napi::Value RequestScreenCapturePermission(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), kPlatformBridge.requestPermission());
}

Napi::Value CapturePathName(const Napi::CallbackInfo& info) {
  switch (kPlatformBridge.capturePath()) {
    case CapturePath::kScreenCaptureKit:
      return Napi::String::New(info.Env(), "screencapturekit");
    case CapturePath::kCoreGraphics:
      return Napi::String::New(info.Env(), "coregraphics");
    case CapturePath::kNone:
      break;
  }
  return Napi::String::New(info.Env(), "none");
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  diagnosticsQuiet();  // the setting is read once, when the add-on loads
  choosePlatformPath();
  setFunction(env, exports, "CaptureScreenImage", CaptureScreenImage);
  setFunction(env, exports, "GetMonitors", GetMonitors);
  setFunction(env, exports, "HasScreenCapturePermission", HasScreenCapturePermission);
  setFunction(env, exports, "RequestScreenCapturePermission", RequestScreenCapturePermission);
  setFunction(env, exports, "CapturePath", CapturePathName);
  return exports;
}

}  // namespace
}  // namespace macos
}  // namespace dcap

static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  return dcap::macos::Init(env, exports);
}

NODE_API_MODULE(screenImage, InitModule)
