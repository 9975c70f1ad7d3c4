// The one live scrolling capture of the process, and how script-side calls
// reach it from other threads.
#pragma once

#include <memory>

#include "../../common/file_io.h"
#include "capture_host.h"
#include "capture_options.h"

namespace dcap {

enum class CaptureOutcome {
  Refused,     // another capture was live; nothing was created
  NoDesktop,   // the platform session could not be opened
  Cancelled,   // ended by the user before scrolling started (Esc, right click)
  Closed,      // ended by a close request before scrolling started
  Saved,       // the stitched PNG was written to the path
  Limit,       // written, but the image reached the height limit: the rows up to it
  SaveFailed,  // the capture finished but the file could not be written
};

// The claim on the live capture. While a claim is held, every other claim is
// refused; it is given up when the claimed capture has run, or when the
// claim is dropped without running.
class CaptureClaim {
 public:
  CaptureClaim() = default;
  ~CaptureClaim();
  CaptureClaim(const CaptureClaim&) = delete;
  CaptureClaim& operator=(const CaptureClaim&) = delete;

  // Any thread: asks this capture to end, as Esc does. A request made before
  // the capture has started keeps it from starting at all. Does nothing once
  // the claim is given up.
  void requestClose();

 private:
  friend CaptureOutcome runClaimedCapture(std::shared_ptr<CaptureClaim>,
                                          std::unique_ptr<CaptureHost>, const NativePath&,
                                          const CaptureOptions&);
  friend std::shared_ptr<CaptureClaim> claimCapture();
  friend void requestCloseActiveCapture();
  void release();
  void requestCloseLocked();  // with the claims' lock held

  CaptureHost* host_ = nullptr;  // while the capture runs
  bool closeRequested_ = false;
  bool held_ = false;
};

// Takes the claim on the calling thread: the first caller wins, and every
// later call returns null until the winner's capture has ended.
std::shared_ptr<CaptureClaim> claimCapture();

// Runs the claimed capture over `host` on the calling thread until it has
// ended and been torn down, then gives up the claim. A null claim is Refused
// (nothing touches `host`); a null host is NoDesktop.
CaptureOutcome runClaimedCapture(std::shared_ptr<CaptureClaim> claim,
                                 std::unique_ptr<CaptureHost> host, const NativePath& outputPath,
                                 const CaptureOptions& options = CaptureOptions());

// claimCapture, then runClaimedCapture on the calling thread.
CaptureOutcome runScrollCapture(std::unique_ptr<CaptureHost> host, const NativePath& outputPath,
                                const CaptureOptions& options = CaptureOptions());

// Any thread: asks the live capture, if there is one, to end, as Esc does.
// Never blocks on the capture and never touches it after its teardown.
void requestCloseActiveCapture();

// The outcome's name as script sees it: "saved", "cancelled", "closed",
// "refused", "write-failed" or "no-display".
const char* outcomeName(CaptureOutcome outcome);

// True while a capture is claimed.
bool captureIsLive();

}  // namespace dcap
