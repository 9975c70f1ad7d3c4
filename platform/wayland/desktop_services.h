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

#include <cstdint>
#include <memory>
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

// Input through the compositor's service: on GNOME, mutter's remote-desktop
// service (org.gnome.Mutter.RemoteDesktop), a session linked to a screen
// cast of every monitor whose streams place absolute pointer positions.
// No dialog is shown. Made, used and destroyed on one thread; positions in
// the virtual screen's pixels (one scale across monitors).
class ServiceInput {
 public:
  // The input of `path`'s compositor, or null with the reason (KDE: none yet).
  static std::unique_ptr<ServiceInput> open(ServicePath path, const Target& target,
                                            const std::vector<ServiceOutput>& outputs,
                                            std::string& error);
  virtual ~ServiceInput() = default;

  // False when the service refused or went away.
  virtual bool movePointer(int32_t x, int32_t y) = 0;
  // Linux input codes (BTN_LEFT, ...).
  virtual bool button(uint32_t code, bool pressed) = 0;
  // Wheel notches on the vertical axis: positive scrolls down.
  virtual bool wheel(int32_t notches) = 0;
  // X keysyms (0xff1b Escape, 0xff56 Page Down, ...).
  virtual bool key(uint32_t keysym, bool pressed) = 0;
};

}  // namespace wayland
}  // namespace dcap
