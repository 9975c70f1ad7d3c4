// The few diagnostic lines the add-ons write to standard output, and the
// setting that silences them. Plain C++: the platform files use it too.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace dcap {

// Whether the diagnostic lines are silenced: the environment variable
// NATIVE_DESKTOP_CAPTURE_QUIET set to anything but "" or "0" when the first
// add-on loads (each add-on's initialisation asks, so it is read then). For
// programs whose standard output is a protocol.
inline bool diagnosticsQuiet() {
  static const bool quiet = [] {
    const char* value = std::getenv("NATIVE_DESKTOP_CAPTURE_QUIET");
    return value != nullptr && value[0] != '\0' && !(value[0] == '0' && value[1] == '\0');
  }();
  return quiet;
}

// Writes one diagnostic line to standard output, unless silenced.
inline void diagnosticLine(const char* text) {
  if (diagnosticsQuiet()) return;
  std::printf("%s\n", text);
  std::fflush(stdout);
}

}  // namespace dcap
