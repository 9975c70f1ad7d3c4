// Helpers that the add-on entries share (Node-API through node-addon-api).
// Everything here runs on the thread of the calling script instance.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "desktop.h"
#include "diagnostics.h"

// Every add-on is built so that an Error that node-addon-api makes while a
// script instance ends (a Worker terminated in the middle of a call) cannot
// fail into a fatal error of the process.
#ifndef NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
#error "build the add-ons with NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS defined"
#endif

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
// none), over an ArrayBuffer or a SharedArrayBuffer. Memory that a
// SharedArrayBuffer holds may change under the reader at any time (another
// thread writes to it): `shared` says so, and `stableBytes` gives a copy to
// read from then.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t length = 0;
  bool shared = false;
};

// False when `value` is none of those kinds.
inline bool viewBytes(Napi::Value value, ByteView& out) {
  // The C calls: the wrappers' ArrayBuffer() refuses a SharedArrayBuffer.
  const napi_env env = value.Env();
  void* data = nullptr;
  napi_value buffer = nullptr;
  size_t length = 0;
  if (value.IsTypedArray()) {
    napi_typedarray_type type;
    size_t count = 0;
    size_t offset = 0;
    if (napi_get_typedarray_info(env, value, &type, &count, &data, &buffer, &offset) != napi_ok)
      return false;
    length = value.As<Napi::TypedArray>().ByteLength();
  } else if (value.IsDataView()) {
    size_t offset = 0;
    if (napi_get_dataview_info(env, value, &length, &data, &buffer, &offset) != napi_ok)
      return false;
  } else {
    return false;
  }
  bool plain = true;
  if (buffer != nullptr && napi_is_arraybuffer(env, buffer, &plain) != napi_ok) plain = true;
  out.length = length;
  out.data = length == 0 ? nullptr : static_cast<const uint8_t*>(data);
  out.shared = !plain;
  return true;
}

// The view's bytes as they are now, safe to read more than once: the view
// itself, or a copy in `copy` when its memory is shared. Throws
// std::bad_alloc when there is no memory for the copy.
inline ByteView stableBytes(const ByteView& view, std::vector<uint8_t>& copy) {
  if (!view.shared || view.length == 0) return view;
  copy.assign(view.data, view.data + view.length);
  ByteView stable;
  stable.data = copy.data();
  stable.length = copy.size();
  return stable;
}

// Calls into script from native code: an async worker's completion, a
// thread-safe function's call. No script is on the stack there to take an
// exception, and the script instance may be going away underneath (a Worker
// that is terminated, or that calls process.exit() from the very callback).
// These use the C calls only: a wrapper that fails while the instance ends
// would build an Error, and that can fail too.
//
// callFunction() calls `fn` with the global object as receiver. It returns
// Returned, or Threw with the exception in `*thrown` (cleared from the
// instance, to hand to reportUncaught() later), or Gone when the instance
// cannot run script any more: make no further calls into it then.
enum class ScriptCall { Returned, Threw, Gone };

inline ScriptCall callFunction(napi_env env, napi_value fn, size_t argc, const napi_value* argv,
                               napi_value* thrown) noexcept {
  *thrown = nullptr;
  napi_value global = nullptr;
  napi_value result = nullptr;
  if (env == nullptr || fn == nullptr || napi_get_global(env, &global) != napi_ok)
    return ScriptCall::Gone;
  if (napi_call_function(env, global, fn, argc, argv, &result) == napi_ok)
    return ScriptCall::Returned;
  // A failed call with nothing pending: the runtime refused to run script,
  // because the instance is ending.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return ScriptCall::Gone;
  if (napi_get_and_clear_last_exception(env, thrown) != napi_ok || *thrown == nullptr)
    return ScriptCall::Gone;
  return ScriptCall::Threw;
}

// Hands `error` to the runtime as an uncaught exception, as if script had
// thrown it at the top level: process.on('uncaughtException') sees it and,
// without a handler, the process (or the Worker) ends as on any uncaught
// error. False when the instance cannot take it (it is ending; the end of a
// Worker is not an error to report).
inline bool reportUncaught(napi_env env, napi_value error) noexcept {
  if (env == nullptr || error == nullptr) return false;
  return napi_fatal_exception(env, error) == napi_ok;
}

// The usual case of both: calls `fn(args...)` and reports what it throws as
// uncaught. False when the instance is going away: make no further calls
// into it. (An uncaught exception that ends a Worker shows as Gone at the
// next call.)
inline bool callScript(napi_env env, napi_value fn,
                       std::initializer_list<napi_value> args = {}) noexcept {
  napi_value thrown = nullptr;
  switch (callFunction(env, fn, args.size(), args.begin(), &thrown)) {
    case ScriptCall::Returned:
      return true;
    case ScriptCall::Threw:
      return reportUncaught(env, thrown);
    case ScriptCall::Gone:
      break;
  }
  return false;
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
