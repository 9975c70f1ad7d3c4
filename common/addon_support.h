// Helpers that the add-on entries share (Node-API through node-addon-api).
// Everything here runs on the thread of the calling script instance.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop.h"
#include "diagnostics.h"

namespace dcap {

// The largest Buffer an add-on hands to script (2^30 - 1 bytes): the limit
// that the add-ons have always kept, whatever the runtime would take.
constexpr size_t kMaxBufferLength = 0x3FFFFFFF;

// Releases a pixel block that script held, back to the backend's owner of
// its memory (`owner`, null for malloc'd memory). One line per released
// block.
inline void GCFreeBuffer(Napi::Env /*env*/, uint8_t* data, PixelBlockOwner* owner) {
  diagnosticLine("GCFreeBuffer >>>>> ");
  releasePixelMemory(data, owner);
}

// Hands the block to a new Buffer over its own memory; the block is the
// Buffer's from then on (its data is taken out of `block`), and the Buffer's
// free callback gives it back. A runtime that refuses external memory gets a
// copy, and the block is released at once. Throws (the block released) when
// no Buffer can be made.
inline Napi::Buffer<uint8_t> wrapPixelBlock(Napi::Env env, PixelBlock& block) {
  uint8_t* data = block.data;
  PixelBlockOwner* owner = block.owner;
  const size_t length = block.length;
  block = PixelBlock();
  if (data == nullptr) {
    // An empty capture still needs memory of its own for the free callback.
    data = static_cast<uint8_t*>(std::malloc(1));
    owner = nullptr;
    if (data == nullptr) throw Napi::Error::New(env, "out of memory");
  }
  try {
    return Napi::Buffer<uint8_t>::NewOrCopy(env, data, length, GCFreeBuffer, owner);
  } catch (...) {
    releasePixelMemory(data, owner);
    throw;
  }
}

// The bytes a Buffer, TypedArray or DataView looks at (a detached one has
// none). False when `value` is none of those.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

inline bool viewBytes(Napi::Value value, ByteView& out) {
  if (value.IsTypedArray()) {
    Napi::TypedArray array = value.As<Napi::TypedArray>();
    out.length = array.ByteLength();
    Napi::ArrayBuffer buffer = array.ArrayBuffer();
    out.data =
        out.length == 0 ? nullptr : static_cast<const uint8_t*>(buffer.Data()) + array.ByteOffset();
    return true;
  }
  if (value.IsDataView()) {
    Napi::DataView view = value.As<Napi::DataView>();
    out.length = view.ByteLength();
    out.data = out.length == 0 ? nullptr : static_cast<const uint8_t*>(view.Data());
    return true;
  }
  return false;
}

// Runs `call`, which calls into script from native code (a worker's
// completion, a thread-safe function). An exception that script throws is
// handed back to the runtime as an uncaught exception; when the script
// instance is shutting down (a worker being terminated) there is nothing to
// hand it to, and it is dropped. No C++ exception leaves this function.
template <typename Call>
void callIntoScript(Napi::Env env, Call&& call) noexcept {
  try {
    call();
  } catch (const Napi::Error& e) {
    napi_value value = e.Value();
    if (value != nullptr) napi_throw(env, value);  // fails quietly while shutting down
  } catch (...) {
    // Out of memory on the way: the call is lost, the process is not.
  }
}

// An Error for a desktop call that failed with `message`. A message that
// starts with a code in Node's manner ("EWAYLAND: ...") gets that code as
// the Error's `code`.
inline Napi::Error desktopError(Napi::Env env, const std::string& message) {
  Napi::Error error = Napi::Error::New(env, message);
  size_t n = 1;
  while (n < message.size() &&
         ((message[n] >= 'A' && message[n] <= 'Z') || (message[n] >= '0' && message[n] <= '9'))) {
    ++n;
  }
  if (!message.empty() && message[0] == 'E' && n > 1 && message.compare(n, 2, ": ") == 0) {
    error.Set("code", Napi::String::New(env, message.substr(0, n)));
  }
  return error;
}

// Sets `fn` on `exports` under `name`; the function's own name is `name`.
inline void setFunction(Napi::Env env, Napi::Object exports, const char* name,
                        Napi::Function::Callback fn) {
  exports.Set(name, Napi::Function::New(env, fn, name));
}

}  // namespace dcap
