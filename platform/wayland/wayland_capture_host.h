// The scrolling capture's host on Wayland desktops (made by the Linux
// makeCaptureHost for a Wayland desktop name).
#pragma once

#include <memory>
#include <string>

#include "strata/core/capture_host.h"

namespace dcap {
namespace wayland {

std::unique_ptr<CaptureHost> makeCaptureHost(const std::string& desktopName);

}  // namespace wayland
}  // namespace dcap
