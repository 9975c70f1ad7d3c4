// The capture paths of compositors that offer no wlroots screen copy: their
// own D-Bus services, on the session bus the environment named.
//
//   GNOME (mutter, gnome-shell): org.gnome.Mutter.ScreenCast, a session
//     recording each monitor, read as a PipeWire stream of shared-memory
//     buffers (libpipewire-0.3, loaded at run time). A still screen sends
//     one frame and then none, so the session stays open and keeps every
//     stream's last frame; a grab copies those.
//   KDE (kwin_wayland): org.kde.KWin.ScreenShot2, raw pixels through a pipe,
//     granted by KWin to authorised programs only.
//
// Units and origin as in wayland_desktop.h: physical pixels, the virtual
// screen's corner at (0, 0). Any thread; calls are serialised per desktop.
// Errors carry no prefix: the caller adds it.
#pragma once

#include <string>
#include <vector>

#include "common/desktop.h"
#include "platform/wayland/wayland_choice.h"

namespace dcap {
namespace wayland {

enum class ServicePath { kNone, kMutter, kKWin };

// The service path for a compositor known by its process name (from the
// socket's peer) or, failing that, the session's desktop name.
ServicePath servicePathFor(const std::string& processName, const std::string& desktop);

// One monitor to grab: its connector name and its place in the virtual
// screen.
struct ServiceOutput {
  std::string name;
  Rect place;
};

// Checks that the service gives pixels to this process (starting mutter's
// cast on first use). False with the reason otherwise.
bool serviceReady(ServicePath path, const Target& target, const std::vector<ServiceOutput>& outputs,
                  std::string& error);

// The whole virtual screen of `size` into `out` (R, G, B, 255 bytes, stride
// width * 4, memory of the shared pool).
bool serviceGrab(ServicePath path, const Target& target, const std::vector<ServiceOutput>& outputs,
                 Size size, PixelBlock& out, std::string& error);

}  // namespace wayland
}  // namespace dcap
