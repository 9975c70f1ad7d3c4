#include "capture_control.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "scroll_capture.h"

namespace dcap {

namespace {

// Set by compare-and-set when a capture is claimed, cleared only when that
// claim is given up.
std::atomic<CaptureClaim*> activeCapture{nullptr};

// Held while a close request is handed to a claim (and from there to its
// host), and while a claim attaches or detaches its host or is given up: a
// request either reaches a claim and host that are alive or finds none.
std::mutex claimMutex;

}  // namespace

CaptureClaim::~CaptureClaim() { release(); }

void CaptureClaim::release() {
  std::lock_guard<std::mutex> lock(claimMutex);
  if (!held_) return;
  held_ = false;
  host_ = nullptr;
  activeCapture.store(nullptr);
}

void CaptureClaim::requestClose() {
  std::lock_guard<std::mutex> lock(claimMutex);
  requestCloseLocked();
}

void CaptureClaim::requestCloseLocked() {
  if (!held_) return;
  closeRequested_ = true;
  if (host_ != nullptr) host_->requestCancel();
}

std::shared_ptr<CaptureClaim> claimCapture() {
  auto claim = std::make_shared<CaptureClaim>();
  std::lock_guard<std::mutex> lock(claimMutex);
  CaptureClaim* none = nullptr;
  if (!activeCapture.compare_exchange_strong(none, claim.get())) return nullptr;
  claim->held_ = true;
  return claim;
}

CaptureOutcome runClaimedCapture(std::shared_ptr<CaptureClaim> claim,
                                 std::unique_ptr<CaptureHost> host, const NativePath& outputPath,
                                 const CaptureOptions& options, CaptureSummary* summary) {
  if (!claim) return CaptureOutcome::Refused;
  if (!host) {
    claim->release();
    return CaptureOutcome::NoDesktop;
  }
  bool attached = false;
  {
    std::lock_guard<std::mutex> lock(claimMutex);
    if (claim->held_ && !claim->closeRequested_) {
      claim->host_ = host.get();
      attached = true;
    }
  }
  if (!attached) {
    // Closed before it started: no overlay is ever shown.
    claim->release();
    return CaptureOutcome::Closed;
  }

  CaptureOutcome outcome = CaptureOutcome::Cancelled;
  try {
    ScrollCapture capture(*host, outputPath, options);
    capture.run();
    capture.cancel();
    outcome = capture.outcome();
    if (summary != nullptr) *summary = capture.summary();
  } catch (const std::exception&) {
    // Out of memory, most likely. The capture's destructor has released
    // what it held on the host; no file was written.
    outcome = CaptureOutcome::SaveFailed;
  }
  {
    // Ended before scrolling: by the user, or by a close request.
    std::lock_guard<std::mutex> lock(claimMutex);
    if (outcome == CaptureOutcome::Cancelled && claim->closeRequested_) {
      outcome = CaptureOutcome::Closed;
    }
  }
  // Once the claim is given up no close request can reach the host any more.
  claim->release();
  host.reset();
  return outcome;
}

CaptureOutcome runScrollCapture(std::unique_ptr<CaptureHost> host, const NativePath& outputPath,
                                const CaptureOptions& options) {
  if (!host) return CaptureOutcome::NoDesktop;
  std::shared_ptr<CaptureClaim> claim = claimCapture();
  if (!claim) return CaptureOutcome::Refused;
  return runClaimedCapture(std::move(claim), std::move(host), outputPath, options);
}

void requestCloseActiveCapture() {
  std::lock_guard<std::mutex> lock(claimMutex);
  CaptureClaim* live = activeCapture.load();
  if (live != nullptr) live->requestCloseLocked();
}

bool captureIsLive() { return activeCapture.load() != nullptr; }

const char* outcomeName(CaptureOutcome outcome) {
  switch (outcome) {
    case CaptureOutcome::Refused:
      return "refused";
    case CaptureOutcome::NoDesktop:
      return "no-display";
    case CaptureOutcome::Cancelled:
      return "cancelled";
    case CaptureOutcome::Closed:
      return "closed";
    case CaptureOutcome::Saved:
      return "saved";
    case CaptureOutcome::SaveFailed:
      return "write-failed";
    case CaptureOutcome::Unsupported:
      return "unsupported";
    case CaptureOutcome::Stopped:
      return "stopped";
    case CaptureOutcome::Limit:
      return "limit";
    case CaptureOutcome::NotScrollable:
      return "not-scrollable";
    case CaptureOutcome::NoWindow:
      return "no-window";
  }
  return "write-failed";
}

bool outcomeWritten(CaptureOutcome outcome) {
  return outcome == CaptureOutcome::Saved || outcome == CaptureOutcome::Stopped ||
         outcome == CaptureOutcome::Limit || outcome == CaptureOutcome::NotScrollable;
}

}  // namespace dcap
