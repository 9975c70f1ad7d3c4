// For the add-on entries on Windows: keeps GDI+ started for as long as a
// script instance (the main thread's, or a worker's) has the add-on loaded,
// so that it starts once instead of once a call. The instance's cleanup
// hook lets go of it on the instance's own thread, never inside DllMain;
// the last instance to end shuts GDI+ down.
#pragma once

#include <napi.h>

#include "platform/win32/gdiplus_session.h"

namespace dcap {
namespace win32 {

inline void holdGdiplusForInstance(Napi::Env env) {
  // When GDI+ cannot start now, each codec call tries again by itself.
  if (!retainGdiplus()) return;
  if (napi_add_env_cleanup_hook(
          env, [](void*) { releaseGdiplus(); }, nullptr) != napi_ok) {
    releaseGdiplus();
  }
}

}  // namespace win32
}  // namespace dcap
