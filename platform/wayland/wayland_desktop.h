// The desktop of the capture add-on on Wayland compositors. The Linux entry
// points (desktop::* in platform/x11/x11_desktop.cc) hand every call for a
// Wayland desktop name here.
//
// Units and origin as in common/desktop.h: physical pixels; the virtual
// screen is the bounding box of the outputs, each placed at its logical
// position times its scale, and its top-left corner is (0, 0).
//
// Errors: every failure's message starts with "EWAYLAND: " (the add-ons
// make that the Error's code), names the compositor and says what is
// missing. Paths: the wlroots protocols (zwlr_screencopy_manager_v1 for
// pixels, the compositor's IPC for windows); other compositors (GNOME, KDE)
// are further capture paths of this same backend.
#pragma once

#include <string>
#include <vector>

#include "common/desktop.h"

namespace dcap {
namespace wayland {

// One output, as wl_output and xdg-output describe it.
struct OutputInfo {
  std::string name;         // "HEADLESS-1", "DP-1", ...
  std::string description;  // the compositor's description, may be empty
  Rect logical;             // logical layout (compositor coordinates)
  Rect bounds;              // in the virtual screen: physical pixels from (0, 0)
  int32_t scale = 1;
};

// A toplevel window as zwlr_foreign_toplevel_manager_v1 lists it: names
// and state, no geometry.
struct ToplevelInfo {
  std::string title;
  std::string appId;
  bool activated = false;
  bool minimized = false;
};

// The error prefix of this backend.
constexpr const char* kErrorPrefix = "EWAYLAND: ";

bool virtualScreenSize(const std::string& desktopName, Size& out, std::string& error);
bool captureScreen(const std::string& desktopName, PixelBlock& out, std::string& error);
bool topLevelWindows(const std::string& desktopName, std::vector<DesktopWindow>& windows,
                     Rect& primary, std::string& error);
// The outputs, in the compositor's order (for a monitor list).
bool outputs(const std::string& desktopName, std::vector<OutputInfo>& out, std::string& error);
// The toplevel windows through zwlr_foreign_toplevel_manager_v1 (for a window
// list of names where no window tree with bounds exists); an empty list
// where the compositor does not offer it.
bool toplevels(const std::string& desktopName, std::vector<ToplevelInfo>& out, std::string& error);

}  // namespace wayland
}  // namespace dcap
