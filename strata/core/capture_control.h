// The one live scrolling capture of the process, and how script-side calls
// reach it from other threads.
#pragma once

#include <memory>

#include "../../common/file_io.h"
#include "capture_host.h"

namespace dcap {

enum class CaptureOutcome {
  Refused,     // another capture was live; nothing was created
  NoDesktop,   // the platform session could not be opened
  Cancelled,   // ended before scrolling started (Esc, right click, Close)
  Saved,       // the stitched PNG was written to the path
  SaveFailed,  // the capture finished but the file could not be written
};

// Claims the live capture, runs it over `host` on the calling thread until it
// has ended and been torn down, then releases the claim. Returns Refused at
// once, without touching `host` or the live capture, when another capture is
// live.
CaptureOutcome runScrollCapture(std::unique_ptr<CaptureHost> host, const NativePath& outputPath);

// Any thread: asks the live capture, if there is one, to end, as Esc does.
// Never blocks on the capture and never touches it after its teardown.
void requestCloseActiveCapture();

// True while a capture is live.
bool captureIsLive();

}  // namespace dcap
