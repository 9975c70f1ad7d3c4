// The macOS window list as plain records: which entries of the window
// server's on-screen list are listed, under which name and with which
// bounds. The platform file (macos_desktop.mm) only turns the window server's
// descriptions into WindowDescription records; everything else is here.
//
// Units: points of the window server's global screen space, origin at the
// top-left corner of the main display, y growing downwards.
#pragma once

#include <cstdint>
#include <vector>

#include "common/desktop.h"

namespace dcap {
namespace macos {

// One entry of the window server's list, each part possibly missing: the
// raw input of the rules below, which turn on which parts are missing and
// on fractional points truncated into 64 bits (what DesktopWindow's pixel
// rectangle cannot hold). The texts are borrowed from the platform's string
// objects for the length of one walk. The listed record is the WindowBounds
// of every platform (common/desktop.h); its name is a copy, since the
// platform strings are gone once the walk's autorelease pool has drained.
struct WindowDescription {
  bool hasSharingState = false;
  int sharingState = 0;         // 0: the window is not shared
  const char* title = nullptr;  // UTF-8, null when missing
  const char* owner = nullptr;  // UTF-8 name of the owning application, null when missing
  bool hasBounds = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // The window server withholds other applications' titles without the
  // screen-recording grant: `title` is then missing for most windows.
  bool titlesWithheld = false;
};

// The name of a window whose description names no owner.
extern const char kUnknownOwner[];  // "((unknown))"

// Truncation towards zero into a signed 64-bit integer; NaN gives 0 and
// values beyond the range saturate.
int64_t truncateTowardZero(double value) noexcept;

// The low 32 bits, as script receives every bound.
int32_t low32(int64_t value) noexcept;

// False for windows that are not shared (state 0 or missing), for the
// window titled "Dock" owned by "Dock" and for every window titled
// "Backstop Menubar". Titles compare exactly, letter case counting. When
// titles are withheld, an untitled window of the Dock is taken for the Dock
// (its desktop pictures go with it: they cannot be told apart then).
bool isListedWindow(const WindowDescription& d) noexcept;

// The record of a window: the owner's name or kUnknownOwner, the bounds
// truncated towards zero (all 0 when the description has none).
WindowBounds makeWindowBounds(const WindowDescription& d);

// Appends the record of `d` to `list` when the window is listed. Returns
// false only when memory ran out (`list` is unchanged then). Never throws:
// the platform file calls it from Objective-C frames, which C++ exceptions
// must not cross.
bool appendListedWindow(std::vector<WindowBounds>& list, const WindowDescription& d) noexcept;

}  // namespace macos
}  // namespace dcap
