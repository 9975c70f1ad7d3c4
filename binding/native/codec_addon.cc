// The image codec add-on: encodes RGBA pixels as PNG or JPEG files and
// decodes image files back into RGBA, for script and for the tests.
//
//   Encode(pixels, width, height, format[, quality]) -> Buffer
//     pixels   Buffer or TypedArray, exactly 4 * width * height bytes of
//              R, G, B, A pixels, rows top down
//     width, height  positive 32-bit integers
//     format   "png", or "jpeg" / "jpg" (any letter case)
//     quality  JPEG quality 1..100 (default kDefaultJpegQuality); ignored for PNG
//   Decode(buffer) -> { width, height, data }  (data: Buffer of RGBA pixels)
//   Save(path, image, callback)  what SaveImage does, on the worker pool, with
//              the outcome: callback(null) once the JPEG file is written,
//              callback(Error) with the reason when nothing was written
//
// Bad arguments throw TypeError (wrong kind of value) or RangeError (value
// out of range); a failed encode or decode throws Error with the reason.

#include <napi.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/win32/gdiplus_addon.h"
#endif
#include "common/addon_support.h"
#include "common/codec.h"
#include "common/image.h"
#include "common/save_image.h"
#include "common/utf8.h"

namespace dcap {
namespace {

// A positive int32 argument; throws otherwise.
int32_t positiveInt32(Napi::Env env, Napi::Value value, const char* name) {
  if (!value.IsNumber()) throw Napi::TypeError::New(env, std::string(name) + " must be a number");
  const double number = value.As<Napi::Number>().DoubleValue();
  if (!(number >= 1 && number <= std::numeric_limits<int32_t>::max()) ||
      number != std::floor(number)) {
    throw Napi::RangeError::New(env,
                                std::string(name) + " must be a whole number from 1 to 2147483647");
  }
  return static_cast<int32_t>(number);
}

// Hands `bytes` to a new Buffer without copying them.
Napi::Buffer<uint8_t> toBuffer(Napi::Env env, std::vector<uint8_t>&& bytes) {
  if (bytes.size() > kMaxBufferLength) {
    throw Napi::Error::New(env, "the result (" + std::to_string(bytes.size()) +
                                    " bytes) is larger than the largest Buffer (" +
                                    std::to_string(kMaxBufferLength) + " bytes)");
  }
  // An empty vector has no storage of its own; a Buffer still needs a pointer.
  if (bytes.empty()) return Napi::Buffer<uint8_t>::New(env, 0);
  auto* owned = new (std::nothrow) std::vector<uint8_t>(std::move(bytes));
  if (owned == nullptr) throw Napi::Error::New(env, "out of memory");
  try {
    return Napi::Buffer<uint8_t>::NewOrCopy(
        env, owned->data(), owned->size(),
        [](Napi::Env, uint8_t*, std::vector<uint8_t>* hint) { delete hint; }, owned);
  } catch (...) {
    delete owned;
    throw;
  }
}

Napi::Value Encode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ByteView pixels;
  if (!viewBytes(info[0], pixels)) {
    throw Napi::TypeError::New(env, "pixels must be a Buffer or TypedArray");
  }
  const int32_t width = positiveInt32(env, info[1], "width");
  const int32_t height = positiveInt32(env, info[2], "height");
  const uint64_t expected = uint64_t{4} * static_cast<uint64_t>(width) * height;
  if (pixels.length != expected) {
    throw Napi::RangeError::New(
        env, "pixels must hold exactly 4 * width * height = " + std::to_string(expected) +
                 " bytes, not " + std::to_string(pixels.length));
  }
  if (!info[3].IsString()) throw Napi::TypeError::New(env, "format must be a string");
  std::string format = info[3].As<Napi::String>().Utf8Value();
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool png = format == "png";
  if (!png && format != "jpeg" && format != "jpg") {
    throw Napi::RangeError::New(env, "format must be \"png\", \"jpeg\" or \"jpg\"");
  }
  int quality = kDefaultJpegQuality;
  if (info.Length() > 4 && !info[4].IsUndefined()) {
    if (!info[4].IsNumber()) throw Napi::TypeError::New(env, "quality must be a number");
    const double q = info[4].As<Napi::Number>().DoubleValue();
    if (!(q >= 1 && q <= 100) || q != std::floor(q)) {
      throw Napi::RangeError::New(env, "quality must be a whole number from 1 to 100");
    }
    quality = static_cast<int>(q);
  }

  std::vector<uint8_t> file;
  std::string error;
  bool ok = false;
  try {
    Image image(width, height);
    std::memcpy(image.pixels.data(), pixels.data, image.pixels.size());
    ok = png ? encodePng(image, file, &error) : encodeJpeg(image, quality, file, &error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  if (!ok) throw Napi::Error::New(env, "cannot encode the image: " + error);
  return toBuffer(env, std::move(file));
}

Napi::Value Decode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ByteView file;
  if (!viewBytes(info[0], file)) {
    throw Napi::TypeError::New(env, "the argument must be a Buffer or TypedArray");
  }
  Image image;
  std::string error;
  bool ok = false;
  try {
    // Shared memory may change while the decoder reads it: it reads a copy.
    std::vector<uint8_t> copy;
    const ByteView bytes = stableBytes(file, copy);
    ok = decodeImage(bytes.data, bytes.length, image, &error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  if (!ok) throw Napi::Error::New(env, "cannot decode the image: " + error);
  const int32_t width = image.width;
  const int32_t height = image.height;
  Napi::Buffer<uint8_t> data = toBuffer(env, std::move(image.pixels));
  Napi::Object result = Napi::Object::New(env);
  result.Set("width", Napi::Number::New(env, width));
  result.Set("height", Napi::Number::New(env, height));
  result.Set("data", data);
  return result;
}

// One Save call: the bytes are copied on the main thread (script may change
// the Buffer afterwards), decoded and written on a pool thread.
class SaveWorker : public Napi::AsyncWorker {
 public:
  SaveWorker(const Napi::Function& callback, NativePath path, std::vector<uint8_t> bytes)
      : Napi::AsyncWorker(callback, "dcap:SaveImage"),
        path_(std::move(path)),
        bytes_(std::move(bytes)) {}

  void Execute() override {
    std::string error;
    bool saved = false;
    try {
      saved = saveImageAsJpeg(path_, bytes_.data(), bytes_.size(), &error, &code_);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
      code_ = "ENOMEM";
    }
    if (!saved) SetError(error);
  }

  void OnOK() override { callScript(Env(), Callback().Value(), {Env().Null()}); }

  void OnError(const Napi::Error& e) override {
    Napi::Env env = Env();
    napi_value error = nullptr;
    try {
      // Node's fields of a file system error: the error name and the path.
      Napi::Object object = e.Value();
      if (!code_.empty()) object.Set("code", Napi::String::New(env, code_));
      object.Set("path", Napi::String::New(env, path_));
      error = object;
    } catch (...) {
      return;  // the instance is ending, or no memory: the call is lost, the process is not
    }
    callScript(env, Callback().Value(), {error});
  }

 private:
  std::string code_;
  NativePath path_;
  std::vector<uint8_t> bytes_;
};

Napi::Value Save(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ByteView image;
  if (!viewBytes(info[1], image)) {
    throw Napi::TypeError::New(env, "the image must be a Buffer or TypedArray");
  }
  if (!info[2].IsFunction()) throw Napi::TypeError::New(env, "the callback must be a function");
  const std::string utf8 = info[0].ToString().Utf8Value();
  NativePath path = cutAtNul(utf8.data(), utf8.size());
  viewBytes(info[1], image);  // after the path's conversion, which may run script
  std::vector<uint8_t> bytes(image.data, image.data + image.length);
  (new SaveWorker(info[2].As<Napi::Function>(), std::move(path), std::move(bytes)))->Queue();
  return env.Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
#ifdef _WIN32
  win32::holdGdiplusForInstance(env);
#endif
  diagnosticsQuiet();  // the setting is read once, when the add-on loads
  setFunction(env, exports, "Encode", Encode);
  setFunction(env, exports, "Decode", Decode);
  setFunction(env, exports, "Save", Save);
  return exports;
}

}  // namespace
}  // namespace dcap

// The image codec module, built as codec.node.
static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  return dcap::Init(env, exports);
}

NODE_API_MODULE(codec, InitModule)
