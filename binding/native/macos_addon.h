// What the macOS add-ons ("binding" and the package's internal
// "screenImage") share at their boundary with script: the per-instance core,
// the channel step on a capture's block, the Buffer that takes the block
// over without a copy, the free callback GCFreeBuffer, and the guard that
// keeps C++ exceptions inside. Node-API, C++ exceptions on.
#pragma once

#include <napi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "platform/macos/native_utils_core.h"

namespace dcap {
namespace macos {

// Free callback of every capture Buffer; runs on the thread of the add-on
// instance that made the Buffer.
inline void GCFreeBuffer(Napi::Env /*env*/, uint8_t* data) {
  std::puts("GCFreeBuffer >>>>> ");
  std::fflush(stdout);
  std::free(data);
}

// The longest Buffer the runtime takes over (buffer.constants.MAX_LENGTH of
// Node.js 18 and 20). Checked first: a refused external Buffer would still
// run its free callback later.
constexpr int64_t kMaxBufferLength = int64_t{1} << 32;

// Turns a block from NativeUtilsCore::captureScreen (A, R, G, B bytes) into
// R, G, B, 255 and hands it to a Buffer of `count` bytes, which owns it from
// then on. Throws a Napi::Error (having freed the block) when there is none.
inline Napi::Buffer<uint8_t> captureBuffer(Napi::Env env, uint8_t* block, int64_t count) {
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(block, &std::free);
  if (count == kOutOfMemory || block == nullptr) {
    throw Napi::Error::New(env, "out of memory while copying the desktop image");
  }
  if (count > kMaxBufferLength) {
    throw Napi::RangeError::New(env, "the desktop image is larger than the largest Buffer");
  }
  const size_t length = static_cast<size_t>(count);
  channelStep(block, length);
  // Copies instead where the host allows no external memory in Buffers;
  // GCFreeBuffer then runs at once.
  Napi::Buffer<uint8_t> buffer =
      Napi::Buffer<uint8_t>::NewOrCopy(env, block, length, GCFreeBuffer);
  owned.release();
  return buffer;
}

// Runs one script function's work: no C++ exception leaves the add-on.
template <typename Work>
Napi::Value guarded(Napi::Env env, Work work) {
  try {
    return work();
  } catch (const Napi::Error&) {
    throw;  // becomes the script exception
  } catch (const std::bad_alloc&) {
    throw Napi::Error::New(env, "out of memory");
  } catch (const std::exception& e) {
    throw Napi::Error::New(env, e.what());
  }
}

// Gives this add-on instance (main thread or worker) its own core; the
// runtime deletes it with the instance.
inline void installCore(Napi::Env env) {
  auto instance = std::make_unique<NativeUtilsCore>();
  env.SetInstanceData(instance.get());
  instance.release();
}

inline NativeUtilsCore& core(Napi::Env env) { return *env.GetInstanceData<NativeUtilsCore>(); }

}  // namespace macos
}  // namespace dcap
