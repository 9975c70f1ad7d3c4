#include "capture_control.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "scroll_capture.h"

namespace dcap {

namespace {

// What other threads may reach of the live capture: only its host, and only
// to hand it a cancel request.
struct LiveCapture {
  CaptureHost* host = nullptr;
};

// Set by compare-and-set when a capture is claimed, cleared only by the
// claiming thread.
std::atomic<LiveCapture*> activeCapture{nullptr};

// Held while a cancel request is handed to the live host, and while the
// claim is cleared before that host is destroyed: a request either reaches a
// host that is still alive or finds no capture at all.
std::mutex cancelMutex;

// Releases the claim when the capture's scope ends, however it ends.
class ClaimRelease {
 public:
  ClaimRelease() = default;
  ClaimRelease(const ClaimRelease&) = delete;
  ClaimRelease& operator=(const ClaimRelease&) = delete;
  ~ClaimRelease() {
    std::lock_guard<std::mutex> lock(cancelMutex);
    activeCapture.store(nullptr);
  }
};

}  // namespace

CaptureOutcome runScrollCapture(std::unique_ptr<CaptureHost> host, const NativePath& outputPath) {
  if (!host) return CaptureOutcome::NoDesktop;
  LiveCapture live;
  live.host = host.get();
  LiveCapture* none = nullptr;
  if (!activeCapture.compare_exchange_strong(none, &live)) return CaptureOutcome::Refused;

  CaptureOutcome outcome = CaptureOutcome::Cancelled;
  {
    ClaimRelease release;
    try {
      ScrollCapture capture(*host, outputPath);
      capture.run();
      capture.cancel();
      outcome = capture.outcome();
    } catch (const std::exception&) {
      // Out of memory, most likely. The capture's destructor has released
      // what it held on the host; no file was written.
      outcome = CaptureOutcome::SaveFailed;
    }
  }
  // The claim is gone: no cancel request can reach the host any more.
  host.reset();
  return outcome;
}

void requestCloseActiveCapture() {
  std::lock_guard<std::mutex> lock(cancelMutex);
  LiveCapture* live = activeCapture.load();
  if (live != nullptr) live->host->requestCancel();
}

bool captureIsLive() { return activeCapture.load() != nullptr; }

}  // namespace dcap
