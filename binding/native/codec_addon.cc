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
//
// Bad arguments throw TypeError (wrong kind of value) or RangeError (value
// out of range); a failed encode or decode throws Error with the reason.

#include <nan.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/image.h"

namespace dcap {
namespace {

struct Bytes {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// The bytes a Buffer, TypedArray or DataView looks at (a detached one has
// none).
bool viewBytes(v8::Local<v8::Value> value, Bytes* out) {
  if (!value->IsArrayBufferView()) return false;
  v8::Local<v8::ArrayBufferView> view = value.As<v8::ArrayBufferView>();
  out->length = view->ByteLength();
  if (out->length == 0) {
    out->data = nullptr;
    return true;
  }
  std::shared_ptr<v8::BackingStore> store = view->Buffer()->GetBackingStore();
  out->data = static_cast<const uint8_t*>(store->Data()) + view->ByteOffset();
  return true;
}

// A positive int32 argument, or a thrown exception.
bool positiveInt32(v8::Local<v8::Value> value, const char* name, int32_t* out) {
  if (!value->IsNumber()) {
    Nan::ThrowTypeError((std::string(name) + " must be a number").c_str());
    return false;
  }
  const double number = value.As<v8::Number>()->Value();
  if (!(number >= 1 && number <= std::numeric_limits<int32_t>::max()) ||
      number != std::floor(number)) {
    Nan::ThrowRangeError(
        (std::string(name) + " must be a whole number from 1 to 2147483647").c_str());
    return false;
  }
  *out = static_cast<int32_t>(number);
  return true;
}

void freeVector(char*, void* hint) { delete static_cast<std::vector<uint8_t>*>(hint); }

// The largest Buffer that nan hands to the runtime (2^30 - 1 bytes); it
// asserts, ending the process, on anything longer.
constexpr size_t kMaxBufferLength = 0x3FFFFFFF;

// Hands `bytes` to a new Buffer without copying them.
bool toBuffer(std::vector<uint8_t>&& bytes, v8::Local<v8::Object>* out) {
  if (bytes.size() > kMaxBufferLength) {
    Nan::ThrowError(("the result (" + std::to_string(bytes.size()) +
                     " bytes) is larger than the largest Buffer (" +
                     std::to_string(kMaxBufferLength) + " bytes)")
                        .c_str());
    return false;
  }
  auto* owned = new (std::nothrow) std::vector<uint8_t>(std::move(bytes));
  if (owned == nullptr) {
    Nan::ThrowError("out of memory");
    return false;
  }
  // An empty vector has no storage of its own; a Buffer still needs a pointer.
  if (owned->empty()) {
    delete owned;
    *out = Nan::NewBuffer(0).ToLocalChecked();
    return true;
  }
  char* data = reinterpret_cast<char*>(owned->data());
  const size_t length = owned->size();
  Nan::TryCatch tryCatch;
  v8::Local<v8::Object> buffer;
  if (!Nan::NewBuffer(data, length, freeVector, owned).ToLocal(&buffer)) {
    // The runtime has taken the bytes over even so: it has freed them through
    // freeVector already, or will when it collects what it made of them.
    if (tryCatch.HasCaught()) {
      tryCatch.ReThrow();
    } else {
      Nan::ThrowError("cannot create a Buffer");
    }
    return false;
  }
  *out = buffer;
  return true;
}

NAN_METHOD(Encode) {
  Bytes pixels;
  if (!viewBytes(info[0], &pixels)) {
    return Nan::ThrowTypeError("pixels must be a Buffer or TypedArray");
  }
  int32_t width = 0;
  int32_t height = 0;
  if (!positiveInt32(info[1], "width", &width)) return;
  if (!positiveInt32(info[2], "height", &height)) return;
  const uint64_t expected = uint64_t{4} * static_cast<uint64_t>(width) * height;
  if (pixels.length != expected) {
    return Nan::ThrowRangeError(
        ("pixels must hold exactly 4 * width * height = " + std::to_string(expected) +
         " bytes, not " + std::to_string(pixels.length))
            .c_str());
  }
  if (!info[3]->IsString()) return Nan::ThrowTypeError("format must be a string");
  std::string format = *Nan::Utf8String(info[3]);
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool png = format == "png";
  if (!png && format != "jpeg" && format != "jpg") {
    return Nan::ThrowRangeError("format must be \"png\", \"jpeg\" or \"jpg\"");
  }
  int quality = kDefaultJpegQuality;
  if (info.Length() > 4 && !info[4]->IsUndefined()) {
    if (!info[4]->IsNumber()) return Nan::ThrowTypeError("quality must be a number");
    const double q = info[4].As<v8::Number>()->Value();
    if (!(q >= 1 && q <= 100) || q != std::floor(q)) {
      return Nan::ThrowRangeError("quality must be a whole number from 1 to 100");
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
  if (!ok) return Nan::ThrowError(("cannot encode the image: " + error).c_str());
  v8::Local<v8::Object> buffer;
  if (toBuffer(std::move(file), &buffer)) info.GetReturnValue().Set(buffer);
}

NAN_METHOD(Decode) {
  Bytes file;
  if (!viewBytes(info[0], &file)) {
    return Nan::ThrowTypeError("the argument must be a Buffer or TypedArray");
  }
  Image image;
  std::string error;
  bool ok = false;
  try {
    ok = decodeImage(file.data, file.length, image, &error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  if (!ok) return Nan::ThrowError(("cannot decode the image: " + error).c_str());
  const int32_t width = image.width;
  const int32_t height = image.height;
  v8::Local<v8::Object> data;
  if (!toBuffer(std::move(image.pixels), &data)) return;
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  Nan::Set(result, Nan::New("width").ToLocalChecked(), Nan::New(width));
  Nan::Set(result, Nan::New("height").ToLocalChecked(), Nan::New(height));
  Nan::Set(result, Nan::New("data").ToLocalChecked(), data);
  info.GetReturnValue().Set(result);
}

NAN_MODULE_INIT(Init) {
  Nan::SetMethod(target, "Encode", Encode);
  Nan::SetMethod(target, "Decode", Decode);
}

}  // namespace
}  // namespace dcap

// The image codec module ("imageCodec" to script), built as codec.node.
NODE_MODULE(codec, dcap::Init)
