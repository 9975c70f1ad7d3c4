// Which Linux desktop the add-ons talk to: the X11 backend or the Wayland
// backend, chosen from the process environment on the main thread and
// carried to worker threads inside the desktop name (see
// desktop::defaultDesktopName).
//
// Wayland is chosen when DCAP_BACKEND=wayland, or when DCAP_BACKEND is not
// "x11" and either WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland".
// Under a Wayland session the X11 backend would reach only XWayland, whose
// screen is black where native windows are, so Wayland wins over DISPLAY.
#pragma once

#include <string>

namespace dcap {
namespace wayland {

// A Wayland desktop as the environment named it.
struct Target {
  std::string socketPath;  // absolute path of the compositor's socket
  std::string swaySocket;  // $SWAYSOCK, empty when unset
  std::string desktop;     // $XDG_CURRENT_DESKTOP, for messages
  std::string error;       // why no socket could be named (empty when one was)
  std::string sessionBus;  // $DBUS_SESSION_BUS_ADDRESS (compositors' D-Bus services)
};

// The desktop name for the current environment: DISPLAY's value for X11, or
// an encoded Target for Wayland. Reads the environment: main thread only.
std::string chooseDesktopName();

// True when `desktopName` (from chooseDesktopName) names a Wayland desktop;
// `target` is then filled in.
bool parseDesktopName(const std::string& desktopName, Target& target);

inline bool isWaylandDesktop(const std::string& desktopName) {
  Target target;
  return parseDesktopName(desktopName, target);
}

}  // namespace wayland
}  // namespace dcap
