#include "platform/macos/native_utils_core.h"

namespace dcap {
namespace macos {

const PlatformBridge kPlatformBridge = {
    &c_captureScreen,
    &c_getDesktopWindowBounds,
    &c_desktopLayout,
    &c_hasScreenCapturePermission,
    &c_requestScreenCapturePermission,
    &c_capturePath,
};

int64_t NativeUtilsCorePriv::captureScreen(uint8_t** out, CaptureGeometry* geometry) {
  return kPlatformBridge.captureScreen(out, geometry);
}

int64_t NativeUtilsCore::captureScreen(uint8_t** out, CaptureGeometry* geometry) {
  NativeUtilsCorePriv priv;
  return priv.captureScreen(out, geometry);
}

bool NativeUtilsCore::getDesktopWindowBounds(std::vector<WindowBounds>& out) {
  return kPlatformBridge.getDesktopWindowBounds(&out);
}

}  // namespace macos
}  // namespace dcap
