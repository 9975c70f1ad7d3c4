// Internal add-on of the package on macOS, module "screenImage": the same
// capture as CaptureScreenSync of "binding", returned with its geometry,
// which the two functions of "binding" cannot tell script. index.js's
// captureScreenImage uses it; it is not part of the package's API.
//
//   CaptureScreenImage() -> { width, height, stride, data }

#include <napi.h>

#include "binding/native/macos_addon.h"

namespace dcap {
namespace macos {
namespace {

Napi::Value CaptureScreenImage(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  uint8_t* block = nullptr;
  CaptureGeometry geometry;
  const int64_t count = core(env).captureScreen(&block, &geometry);
  Napi::Buffer<uint8_t> data = captureBuffer(env, block, count);
  Napi::Object image = Napi::Object::New(env);
  image.Set("width", Napi::Number::New(env, static_cast<double>(geometry.width)));
  image.Set("height", Napi::Number::New(env, static_cast<double>(geometry.height)));
  image.Set("stride", Napi::Number::New(env, static_cast<double>(geometry.stride)));
  image.Set("data", data);
  return image;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  installCore(env);
  setFunction(env, exports, "CaptureScreenImage", CaptureScreenImage);
  return exports;
}

}  // namespace
}  // namespace macos
}  // namespace dcap

static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  return dcap::macos::Init(env, exports);
}

NODE_API_MODULE(screenImage, InitModule)
