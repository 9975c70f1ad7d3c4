// For the add-on entries on Windows whose threads may outlive the script
// instance that started them (a scrolling capture winding down after its
// worker has gone). The runtime unloads an add-on's DLL when the last worker
// that loaded it ends; such a thread would then run code that is no longer
// mapped. Pinning keeps the DLL loaded until the process ends.
#pragma once

#include <windows.h>

namespace dcap {
namespace win32 {

// Pins the DLL that this function is compiled into (each add-on has its own
// copy of it). Harmless when it fails: the DLL is then unloaded as before.
inline void pinThisModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&pinThisModule), &self);
}

}  // namespace win32
}  // namespace dcap
