// The desktop capture add-on, module "nativeUtils": screen grabs as raw RGBA
// Buffers, the virtual screen's size, the bounds of the shown top-level
// windows, and saving an encoded image as a JPEG file.
//
// Pixel blocks are malloc'd by the platform backend and handed to script
// without a copy: the Buffer owns them and GCFreeBuffer releases them.

#include <nan.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/desktop.h"
#include "common/save_image.h"
#include "common/utf8.h"

namespace dcap {
namespace {

// The largest Buffer that nan hands to the runtime (2^30 - 1 bytes).
constexpr size_t kMaxBufferLength = 0x3FFFFFFF;

void GCFreeBuffer(char* data, void* /*hint*/) {
  std::printf("GCFreeBuffer >>>>> \n");
  std::fflush(stdout);
  std::free(data);
}

std::string tooLargeMessage(const PixelBlock& block) {
  return "a capture of " + std::to_string(block.width) + "x" + std::to_string(block.height) +
         " pixels (" + std::to_string(block.length) +
         " bytes) is larger than the largest Buffer (" + std::to_string(kMaxBufferLength) +
         " bytes)";
}

// Wraps the block into a Buffer that takes it over. Empty, with an exception
// pending, when the runtime refuses it (it has freed the block then).
Nan::MaybeLocal<v8::Object> wrapBlock(PixelBlock& block) {
  char* data = reinterpret_cast<char*>(block.data);
  const size_t length = block.length;
  block.data = nullptr;
  return Nan::NewBuffer(data, length, GCFreeBuffer, nullptr);
}

// ---------------------------------------------------------------------------

NAN_METHOD(SaveImage) {
  // Checked before anything runs: converting the path may call script.
  if (!info[1]->IsArrayBufferView()) {
    return Nan::ThrowTypeError("SaveImage: argument 2 (image) must be a Buffer or a TypedArray");
  }
  Nan::MaybeLocal<v8::String> pathString = Nan::To<v8::String>(info[0]);
  if (pathString.IsEmpty()) return;  // ToString threw (a Symbol, say): rethrown as it is
  Nan::Utf8String utf8(pathString.ToLocalChecked());
  const NativePath path = cutAtNul(*utf8, static_cast<size_t>(utf8.length()));

  // Read after the path: its conversion may have run script that touched the
  // image's memory.
  const auto* data = reinterpret_cast<const uint8_t*>(node::Buffer::Data(info[1]));
  const size_t length = node::Buffer::Length(info[1]);
  std::string error;
  // The outcome is not reported: no file is written when the bytes are not an
  // image or the path cannot be written.
  saveImageAsJpeg(path, data, length, &error);
}

NAN_METHOD(CaptureScreenSync) {
  PixelBlock block;
  std::string error;
  if (!desktop::captureScreen(desktop::defaultDesktopName(), block, error)) {
    return Nan::ThrowError(error.c_str());
  }
  if (block.length > kMaxBufferLength) {
    const std::string message = tooLargeMessage(block);
    std::free(block.data);
    return Nan::ThrowRangeError(message.c_str());
  }
  Nan::MaybeLocal<v8::Object> buffer = wrapBlock(block);
  if (!buffer.IsEmpty()) info.GetReturnValue().Set(buffer.ToLocalChecked());
}

// One CaptureScreen call: the grab runs on a pool thread, the callback on
// the main thread with exactly one argument, the Buffer, or an Error when
// there was nothing to capture.
class CaptureScreenWorker : public Nan::AsyncWorker {
 public:
  // The desktop is named here, on the main thread: the pool thread must not
  // read the environment while script may be changing it.
  explicit CaptureScreenWorker(Nan::Callback* callback)
      : Nan::AsyncWorker(callback, "dcap:CaptureScreen"),
        desktopName_(desktop::defaultDesktopName()) {}

  ~CaptureScreenWorker() override { std::free(block_.data); }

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
      SetErrorMessage(error.c_str());
      return;
    }
    if (block_.length > kMaxBufferLength) {
      tooLarge_ = true;
      SetErrorMessage(tooLargeMessage(block_).c_str());
      std::free(block_.data);
      block_.data = nullptr;
    }
  }

  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[1];
    {
      Nan::TryCatch tryCatch;
      Nan::MaybeLocal<v8::Object> buffer = wrapBlock(block_);
      if (!buffer.IsEmpty()) {
        argv[0] = buffer.ToLocalChecked();
      } else if (tryCatch.HasCaught()) {
        argv[0] = tryCatch.Exception();
      } else {
        argv[0] = Nan::Error("CaptureScreen: the runtime refused the capture's Buffer");
      }
    }
    callback->Call(1, argv, async_resource);
  }

  void HandleErrorCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {tooLarge_ ? Nan::RangeError(ErrorMessage())
                                             : Nan::Error(ErrorMessage())};
    callback->Call(1, argv, async_resource);
  }

 private:
  const std::string desktopName_;
  PixelBlock block_;
  bool tooLarge_ = false;
};

NAN_METHOD(CaptureScreen) {
  if (!info[0]->IsFunction()) {
    return Nan::ThrowTypeError("CaptureScreen: argument 1 (callback) must be a function");
  }
  auto* callback = new Nan::Callback(info[0].As<v8::Function>());
  Nan::AsyncQueueWorker(new CaptureScreenWorker(callback));
}

NAN_METHOD(GetVirtualScreenSize) {
  Size size;
  std::string error;
  if (!desktop::virtualScreenSize(desktop::defaultDesktopName(), size, error))
    return Nan::ThrowError(error.c_str());
  v8::Local<v8::Array> result = Nan::New<v8::Array>(2);
  Nan::Set(result, 0, Nan::New<v8::Integer>(size.width));
  Nan::Set(result, 1, Nan::New<v8::Integer>(size.height));
  info.GetReturnValue().Set(result);
}

NAN_METHOD(GetDesktopWindowBounds) {
  std::vector<DesktopWindow> windows;
  Rect primary;
  std::string error;
  if (!desktop::topLevelWindows(desktop::defaultDesktopName(), windows, primary, error))
    return Nan::ThrowError(error.c_str());
  const std::vector<WindowBounds> listed = filterDesktopWindows(windows, primary);

  v8::Local<v8::String> top = Nan::New("top").ToLocalChecked();
  v8::Local<v8::String> left = Nan::New("left").ToLocalChecked();
  v8::Local<v8::String> width = Nan::New("width").ToLocalChecked();
  v8::Local<v8::String> height = Nan::New("height").ToLocalChecked();
  v8::Local<v8::String> name = Nan::New("name").ToLocalChecked();
  v8::Local<v8::Array> result = Nan::New<v8::Array>(static_cast<int>(listed.size()));
  for (size_t i = 0; i < listed.size(); ++i) {
    const WindowBounds& w = listed[i];
    v8::Local<v8::Object> entry = Nan::New<v8::Object>();
    // Properties enumerate in the order they are set.
    Nan::Set(entry, top, Nan::New<v8::Integer>(w.top));
    Nan::Set(entry, left, Nan::New<v8::Integer>(w.left));
    Nan::Set(entry, width, Nan::New<v8::Integer>(w.width));
    Nan::Set(entry, height, Nan::New<v8::Integer>(w.height));
    Nan::Set(entry, name, Nan::New(w.name).ToLocalChecked());
    Nan::Set(result, static_cast<uint32_t>(i), entry);
  }
  info.GetReturnValue().Set(result);
}

void setFunction(v8::Local<v8::Object> target, const char* name, Nan::FunctionCallback fn) {
  v8::Local<v8::String> key = Nan::New(name).ToLocalChecked();
  v8::Local<v8::Function> f = Nan::GetFunction(Nan::New<v8::FunctionTemplate>(fn)).ToLocalChecked();
  f->SetName(key);
  Nan::Set(target, key, f);
}

NAN_MODULE_INIT(Init) {
  setFunction(target, "SaveImage", SaveImage);
  setFunction(target, "CaptureScreenSync", CaptureScreenSync);
  setFunction(target, "CaptureScreen", CaptureScreen);
  setFunction(target, "GetVirtualScreenSize", GetVirtualScreenSize);
  setFunction(target, "GetDesktopWindowBounds", GetDesktopWindowBounds);
}

}  // namespace
}  // namespace dcap

// A legacy module record registered by a static initialiser, under the
// module name "nativeUtils".
NODE_MODULE(nativeUtils, dcap::Init)
