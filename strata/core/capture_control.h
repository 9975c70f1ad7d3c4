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
  SaveFailed,  // the capture finished but the file could not be written, or the
               // path was refused before the overlay was shown
  // The PNG was written too, but the capture did not reach the end:
  Stopped,        // ended by the user (Esc) or a close request while scrolling
  Limit,          // a limit (maxExtent, maxSteps, timeout) was reached
  NotScrollable,  // no scroll method moved the content: one frame
  Unsupported,    // the desktop offers no way to run the capture (connect said so)
  NoWindow,       // the window or region given from script is gone, minimised, off every
                  // screen or too small to stitch; nothing was written
};

// True for the outcomes with a written file.
bool outcomeWritten(CaptureOutcome outcome);

// What a finished capture produced, besides its outcome.
struct CaptureSummary {
  ScrollMethod method = ScrollMethod::Auto;  // the one that moved the content; Auto: none
  int32_t frames = 0;                        // frames stitched into the image
  int32_t width = 0;                         // of the image; 0 when none was made
  int32_t height = 0;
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
                                          const CaptureOptions&, CaptureSummary*);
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
// (nothing touches `host`); a null host is NoDesktop. `summary`, when given,
// receives what the capture produced.
CaptureOutcome runClaimedCapture(std::shared_ptr<CaptureClaim> claim,
                                 std::unique_ptr<CaptureHost> host, const NativePath& outputPath,
                                 const CaptureOptions& options = CaptureOptions(),
                                 CaptureSummary* summary = nullptr);

// claimCapture, then runClaimedCapture on the calling thread.
CaptureOutcome runScrollCapture(std::unique_ptr<CaptureHost> host, const NativePath& outputPath,
                                const CaptureOptions& options = CaptureOptions());

// Any thread: asks the live capture, if there is one, to end, as Esc does.
// Never blocks on the capture and never touches it after its teardown.
void requestCloseActiveCapture();

// The outcome's name as script sees it: "saved", "cancelled", "closed",
// "refused", "write-failed", "no-display", "stopped", "limit",
// "not-scrollable", "unsupported" or "no-window".
const char* outcomeName(CaptureOutcome outcome);

// True while a capture is claimed.
bool captureIsLive();

}  // namespace dcap
