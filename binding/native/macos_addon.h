// What the macOS add-ons ("binding" and the package's internal
// "screenImage") share at their boundary with script: the per-instance core
// and the hand-over of a capture's block to a Buffer. The Buffer itself and
// GCFreeBuffer are those of every add-on (common/addon_support.h).
#pragma once

#include <napi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/addon_support.h"
#include "platform/macos/native_utils_core.h"

namespace dcap {
namespace macos {

// Gives this add-on instance (main thread or worker) its own core; the
// runtime deletes it with the instance. The capture path (ScreenCaptureKit,
// CoreGraphics or none) is decided here, when the add-on loads; a system
// with neither still loads the add-on, whose captures are then empty while
// the window list works.
inline void installCore(Napi::Env env) {
  kPlatformBridge.capturePath();
  auto instance = std::make_unique<NativeUtilsCore>();
  env.SetInstanceData(instance.get());
  instance.release();
}

inline NativeUtilsCore& core(Napi::Env env) { return *env.GetInstanceData<NativeUtilsCore>(); }

// Turns a block from NativeUtilsCore::captureScreen (A, R, G, B bytes) into
// R, G, B, 255 in place and hands it to a Buffer of `count` bytes, which
// owns it from then on. Throws (the block freed) when there is none.
inline Napi::Buffer<uint8_t> captureBuffer(Napi::Env env, uint8_t* block, int64_t count) {
  if (count == kOutOfMemory || block == nullptr) {
    std::free(block);
    throw Napi::Error::New(env, "out of memory while copying the desktop image");
  }
  if (static_cast<uint64_t>(count) > kMaxBufferLength) {
    std::free(block);
    throw Napi::RangeError::New(env, "the desktop image (" + std::to_string(count) +
                                         " bytes) is larger than the largest Buffer (" +
                                         std::to_string(kMaxBufferLength) + " bytes)");
  }
  PixelBlock pixels;
  pixels.data = block;
  pixels.length = static_cast<size_t>(count);
  channelStep(pixels.data, pixels.length);
  return wrapPixelBlock(env, pixels);
}

}  // namespace macos
}  // namespace dcap
