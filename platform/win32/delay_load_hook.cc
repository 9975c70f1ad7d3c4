// Binds the add-on's Node-API imports to whatever executable hosts it.
//
// The add-on links against a delay-load import library of the runtime's
// Node-API functions under the module name "node.exe". When the first call
// resolves that name, this hook hands back the running process's own
// module instead, so the add-on works in node.exe under any name and in an
// application that embeds the runtime and exports Node-API itself. The
// toolchain's delay-load helper reads the hook from __pfnDliNotifyHook2.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format off
#include <delayimp.h>
// clang-format on

#include <cstring>

namespace {

FARPROC WINAPI hostModuleHook(unsigned event, PDelayLoadInfo info) {
  if (event != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  if (_stricmp(info->szDll, "node.exe") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

// Declared by <delayimp.h>, const in some toolchains and not in others.
// (node-gyp's MSVC builds link a hook of their own instead of this file.)
decltype(__pfnDliNotifyHook2) __pfnDliNotifyHook2 = hostModuleHook;
