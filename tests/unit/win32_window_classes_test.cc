#include "platform/win32/win32_window_classes.h"

#include <gtest/gtest.h>

#include <string>

namespace dcap {
namespace {

TEST(Win32WindowClassesTest, ShellSurfacesAreNotPickable) {
  struct {
    const char* name;
    bool pickable;
  } cases[] = {
      {"Windows.UI.Core.CoreWindow", false},
      {"EdgeUiInputTopWndClass", false},
      {"ApplicationFrameWindow", false},
      {"VisualStudioGlowWindow", false},
      {"applicationframewindow", true},  // letter case counts
      {"ApplicationFrameWindow2", true},
      {"Shell_TrayWnd", false},
      {"Shell_SecondaryTrayWnd", false},
      {"Shell_ anything at all TrayWnd", false},
      {"Shell_TrayWndX", true},  // the whole name must match
      {"XShell_TrayWnd", true},
      {"Shell_Tray", true},
      {"shell_TrayWnd", true},
      {"Shell_\nTrayWnd", true},  // '.' stops at a line break
      {"", true},
      {"Navigator", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWindowsPickableClass(c.name), c.pickable) << '"' << c.name << '"';
  }
  // Only the first 255 characters count.
  const std::string longName = "Shell_" + std::string(240, 'x') + "TrayWnd";
  EXPECT_FALSE(isWindowsPickableClass(longName));
  EXPECT_TRUE(isWindowsPickableClass("Shell_" + std::string(250, 'x') + "TrayWnd"));
}

}  // namespace
}  // namespace dcap
