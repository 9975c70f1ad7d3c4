// What the macOS add-ons ("binding" and the package's internal
// "screenImage") share at their boundary with script: the capture of the
// desktop interface with its two diagnostic lines, handed to a Buffer. The
// Buffer itself and GCFreeBuffer are those of every add-on
// (common/addon_support.h).
#pragma once

#include <napi.h>

#include <string>

#include "common/addon_support.h"
#include "common/desktop.h"
#include "common/diagnostics.h"
#include "platform/macos/macos_bridge.h"

namespace dcap {
namespace macos {

// Decides the capture path (ScreenCaptureKit, CoreGraphics or none) when
// the add-on loads; a system with neither still loads the add-on, whose
// captures are then empty while the window list works.
inline void choosePlatformPath() { kPlatformBridge.capturePath(); }

// desktop::captureScreen between "SaptureScreen Start..." and
// "SaptureScreen End...": the composed image as R, G, B, 255 bytes (no
// image gives an empty block). Throws when memory ran out or the image is
// larger than a Buffer may be (the block freed then).
inline PixelBlock captureDesktop(Napi::Env env) {
  diagnosticLine("SaptureScreen Start...");
  PixelBlock block;
  std::string error;
  const bool captured = desktop::captureScreen(desktop::defaultDesktopName(), block, error);
  diagnosticLine("SaptureScreen End...");
  if (!captured) throw desktopError(env, error);
  if (block.length > kMaxBufferLength) {
    const size_t length = block.length;
    releasePixelBlock(block);
    throw Napi::RangeError::New(env, "the desktop image (" + std::to_string(length) +
                                         " bytes) is larger than the largest Buffer (" +
                                         std::to_string(kMaxBufferLength) + " bytes)");
  }
  return block;
}

}  // namespace macos
}  // namespace dcap
