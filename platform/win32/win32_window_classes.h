// Windows' own surfaces that a scrolling capture must never pick. Plain C++:
// the rules are tested on every platform, the win32 host applies them.
#pragma once

#include <cstddef>
#include <string>

namespace dcap {

// Class names longer than this are cut before they are filtered (the longest
// name a window class can have).
constexpr size_t kMaxClassNameChars = 255;

// False for the shell's surfaces: four exact class names (letter case
// counting) and every name that, as a whole, begins with "Shell_" and ends
// with "TrayWnd" (the taskbars). An empty name is pickable. `className` is
// UTF-8; only its first kMaxClassNameChars characters count.
bool isWindowsPickableClass(const std::string& className);

}  // namespace dcap
