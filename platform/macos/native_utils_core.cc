#include "platform/macos/native_utils_core.h"

namespace dcap {
namespace macos {

int64_t NativeUtilsCorePriv::captureScreen(uint8_t** out, CaptureGeometry* geometry) {
  return c_captureScreen(out, geometry);
}

int64_t NativeUtilsCore::captureScreen(uint8_t** out, CaptureGeometry* geometry) {
  NativeUtilsCorePriv priv;
  return priv.captureScreen(out, geometry);
}

bool NativeUtilsCore::getDesktopWindowBounds(std::vector<WindowBounds>& out) {
  return c_getDesktopWindowBounds(&out);
}

}  // namespace macos
}  // namespace dcap
