// The X11 side of a scrolling capture: a CaptureHost on its own X connection.
#pragma once

#include <memory>
#include <string>

#include "strata/core/capture_host.h"

namespace dcap {

// A host for one capture on the named display (the form DISPLAY takes).
// Nothing touches the display before connect(); the host owns every X
// resource that it creates and frees them all in destroyOverlay() and its
// destructor.
std::unique_ptr<CaptureHost> makeX11CaptureHost(std::string displayName);

}  // namespace dcap
