/*
 * Packs the environment's choice of desktop into one string and unpacks it again. For X11 that
 * string is DISPLAY as it stands; for Wayland it is a marker followed by the Target's fields.
 * parseDesktopName works from the string alone and reads no environment variables.
 */
#include "platform/wayland/wayland_choice.h"

#include <cstdlib>
#include <cstring>

namespace dcap {
namespace wayland {
namespace {

// Marks an encoded Target; no DISPLAY value starts with a control byte.
constexpr char kPrefix[] = "\x1fwayland";
constexpr char kSeparator = '\x1f';

// Unset and empty variables look alike to callers, so an empty WAYLAND_DISPLAY does not select
// Wayland.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool waylandWanted() {
  const std::string forced = env("DCAP_BACKEND");
  if (forced == "x11") return false;
  if (forced == "wayland") return true;
  return !env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland";
}

}  // namespace

std::string chooseDesktopName() {
  if (!waylandWanted()) return env("DISPLAY");
  Target t;
  std::string display = env("WAYLAND_DISPLAY");
  if (display.empty()) display = "wayland-0";  // the client library's default
  if (display[0] == '/') {
    t.socketPath = display;
  } else {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (runtime.empty()) {
      // The name still counts as Wayland; withSession reports this text when the name is used.
      t.error =
          "XDG_RUNTIME_DIR is not set, so the Wayland socket '" + display + "' cannot be found";
    } else {
      t.socketPath = runtime + "/" + display;
    }
  }
  t.swaySocket = env("SWAYSOCK");
  t.desktop = env("XDG_CURRENT_DESKTOP");
  t.sessionBus = env("DBUS_SESSION_BUS_ADDRESS");
  std::string name = kPrefix;
  // parseDesktopName relies on this order. Empty fields get a separator too, so later ones keep
  // their position.
  for (const std::string* field :
       {&t.socketPath, &t.swaySocket, &t.desktop, &t.error, &t.sessionBus}) {
    name += kSeparator;
    name += *field;
  }
  return name;
}

bool parseDesktopName(const std::string& desktopName, Target& target) {
  // Drops the literal's closing NUL: 9 bytes become 8, the index of the first separator.
  const size_t prefix = sizeof kPrefix - 1;
  if (desktopName.compare(0, prefix, kPrefix) != 0) return false;
  std::string* fields[] = {&target.socketPath, &target.swaySocket, &target.desktop, &target.error,
                           &target.sessionBus};
  size_t pos = prefix;
  for (std::string* field : fields) {
    if (pos >= desktopName.size() || desktopName[pos] != kSeparator) break;
    // With no further separator, the field takes the rest and later fields stay untouched.
    const size_t next = desktopName.find(kSeparator, pos + 1);
    *field =
        desktopName.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next == std::string::npos ? desktopName.size() : next;
  }
  return true;
}

}  // namespace wayland
}  // namespace dcap
