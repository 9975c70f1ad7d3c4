#include "win32_window_classes.h"

// GCC 12 warns about std::function members inside <regex> that it cannot
// prove initialised when sanitizers are on; the warning is about the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace dcap {

namespace {

// Cuts `name` after kMaxClassNameChars UTF-8 characters.
std::string clippedClassName(const std::string& name) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if ((byte & 0xC0) != 0x80) {  // not a continuation byte: a new character
      if (chars == kMaxClassNameChars) return name.substr(0, i);
      ++chars;
    }
  }
  return name;
}

}  // namespace

bool isWindowsPickableClass(const std::string& className) {
  static const char* const kRejectedNames[] = {
      "Windows.UI.Core.CoreWindow",
      "EdgeUiInputTopWndClass",
      "ApplicationFrameWindow",
      "VisualStudioGlowWindow",
  };
  static const std::regex kTrayPattern("(Shell_)(.*)(TrayWnd)", std::regex::ECMAScript);
  const std::string name = clippedClassName(className);
  for (const char* rejected : kRejectedNames) {
    if (name == rejected) return false;
  }
  return !std::regex_match(name, kTrayPattern);
}

}  // namespace dcap
