#include "scroll_capture.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dcap {

ScrollCapture::ScrollCapture(CaptureHost& host, NativePath outputPath, CaptureOptions options)
    : host_(host), options_(options), outputPath_(std::move(outputPath)) {
  sink_ = [this](const Image& image, std::string& error) {
    return saveStitchedImage(image, outputPath_, &error);
  };
}

ScrollCapture::~ScrollCapture() {
  // A capture destroyed mid-scroll (its loop never finished) is dropped
  // without saving.
  if (capturing_) {
    if (pointerConfined_ && !lost_) host_.releasePointer();
    pointerConfined_ = false;
    capturing_ = false;
  }
  cancel();
}

ScrollCapture::State ScrollCapture::state() const {
  if (closed_) return State::Closed;
  if (capturing_) return stopRequested_ ? State::Stopping : State::Scrolling;
  return State::Picking;
}

bool ScrollCapture::run() {
  if (open()) eventLoop();
  return saved_;
}

bool ScrollCapture::open() {
  if (opened_ || closed_) return false;
  opened_ = true;
  if (!host_.connect(error_)) {
    outcome_ = CaptureOutcome::NoDesktop;
    closed_ = true;
    return false;
  }
  const Size screen = host_.virtualScreenSize();
  Image snapshot;
  if (!host_.grabRect(0, 0, screen.width, screen.height, snapshot)) snapshot = Image();
  candidates_ = collectCandidates(
      host_.windowTree(), [this](const std::string& c) { return host_.isPickableClass(c); });
  if (!host_.createOverlay(screen, kColorKeyRgb)) {
    error_ = "the overlay could not be created";
    outcome_ = CaptureOutcome::NoDesktop;
    cancel();
    return false;
  }
  overlayShown_ = true;
  canvas_ = std::make_unique<OverlayCanvas>(host_.overlaySurface(), kOverlayBackgroundColor);
  canvas_->setBackground(std::move(snapshot));
  return true;
}

void ScrollCapture::eventLoop() {
  while (!closed_) handleEvent(host_.nextEvent());
}

void ScrollCapture::handleEvent(const Event& event) {
  if (closed_) return;
  switch (event.type) {
    case EventType::Paint:
      if (canvas_) canvas_->repaint();
      break;
    case EventType::Key:
      if (event.escape) cancel();
      break;
    case EventType::Timer:
      if (capturing_) scrollTick();
      break;
    case EventType::MouseMove:
      hoverAt(event.x, event.y);
      break;
    case EventType::LeftButtonDown:
      if (!capturing_ && target_ && canScroll(*target_)) {
        capturing_ = true;
        startScrolling(event.x, event.y);
      }
      break;
    case EventType::RightButtonUp:
      if (!capturing_) cancel();
      break;
    case EventType::CancelRequest:
      cancel();
      break;
    case EventType::Lost:
      lost_ = true;
      timerArmed_ = false;
      if (capturing_) {
        finishCapture();
      } else {
        cancel();
      }
      break;
  }
}

void ScrollCapture::hoverAt(int32_t x, int32_t y) {
  if (capturing_ || !canvas_) return;
  dcap::hoverAt(candidates_, target_, *canvas_, x, y);
}

bool ScrollCapture::canScroll(const TargetWindow& window) const {
  return frameSizeUsable(window.width - 2 * kFrameInset, window.height - 2 * kFrameInset);
}

void ScrollCapture::startScrolling(int32_t x, int32_t y) {
  const TargetWindow& t = *target_;
  const int32_t holeLeft = t.left + kFrameInset;
  const int32_t holeTop = t.top + kFrameInset;
  const int32_t holeRight = t.right - kFrameInset;
  const int32_t holeBottom = t.bottom - kFrameInset;
  scrollX_ = std::clamp(x, holeLeft, holeRight - 1);
  scrollY_ = std::clamp(y, holeTop, holeBottom - 1);
  host_.confinePointer(scrollX_, scrollY_);
  pointerConfined_ = true;

  canvas_->addFrame(
      makeFrameShape(0, 0, {holeLeft, holeTop, holeRight, holeBottom}, kHoleFillColor));

  if (host_.needsRepaintBeforeFirstFrame()) {
    awaitingFirstFrame_ = true;
    armTimer();
    return;
  }
  if (!takeFirstFrame()) {
    finishCapture();
    return;
  }
  host_.scrollStep(t.handle, scrollX_, scrollY_);
  stepSentAtMs_ = host_.monotonicMs();
  armTimer();
}

bool ScrollCapture::grabFrame(Image& out) {
  const TargetWindow& t = *target_;
  const int32_t width = t.width - 2 * kFrameInset;
  const int32_t height = t.height - 2 * kFrameInset;
  if (!host_.grabRect(t.left + kFrameInset, t.top + kFrameInset, width, height, out)) {
    return false;
  }
  return out.width == width && out.height == height;
}

namespace {

// Rows from the first to the last one in which the two frames (of one size)
// differ, over the columns that are stitched (the scroll bar at the right
// edge moves ahead of the content); 0 when they agree there.
int32_t changedRowSpan(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return a.height;
  const size_t rowBytes = static_cast<size_t>(std::max(0, a.width - kRightCrop)) * 4;
  int32_t first = -1;
  int32_t last = -1;
  for (int32_t y = 0; y < a.height; ++y) {
    if (std::memcmp(a.row(y), b.row(y), rowBytes) != 0) {
      if (first < 0) first = y;
      last = y;
    }
  }
  return first < 0 ? 0 : last - first + 1;
}

}  // namespace

bool ScrollCapture::grabRepaintedFrame(Image& out, int32_t& agreeing) {
  const uint64_t deadline = stepSentAtMs_ + kTickIntervalMs;
  Image previousGrab;
  agreeing = 0;
  for (;;) {
    const uint64_t now = host_.monotonicMs();
    CaptureHost::RepaintWait seen = CaptureHost::RepaintWait::Quiet;
    if (now < deadline) {
      seen = host_.waitForRepaint(target_->handle, static_cast<uint32_t>(deadline - now));
    }
    if (!grabFrame(out)) return false;
    // The bound: whatever the window shows now is the step's frame.
    if (host_.monotonicMs() >= deadline) return true;
    bool settled = seen != CaptureHost::RepaintWait::Unknown;
    if (!settled) {
      settled = !previousGrab.empty() && framesEqual(out, previousGrab);
      previousGrab = out;
    }
    if (settled && changedRowSpan(out, lastKept_) * 4 >= out.height) {
      agreeing = seen == CaptureHost::RepaintWait::Unknown ? 2 : 1;
      return true;
    }
  }
}

namespace {

// Whether two grabs show a window that is still moving: they differ over at
// least an eighth of the frame's height (a caret or a small animation
// changes less).
bool stillMoving(const Image& a, const Image& b) { return changedRowSpan(a, b) * 8 >= a.height; }

}  // namespace

bool ScrollCapture::settle(Image& out, int32_t grabs, int32_t agreeing) {
  const uint64_t start = host_.monotonicMs();
  const uint64_t bound = start + kMaxSettleMs;
  Image next;
  for (uint64_t k = 1; agreeing < grabs; ++k) {
    // Grabs kSettleMs apart on the clock, whatever a grab takes.
    const uint64_t at = start + k * kSettleMs;
    const uint64_t now = host_.monotonicMs();
    if (now < at) host_.pause(static_cast<uint32_t>(at - now));
    if (!grabFrame(next)) return false;
    agreeing = stillMoving(out, next) ? 1 : agreeing + 1;
    std::swap(out, next);
    if (host_.monotonicMs() >= bound) break;  // whatever it shows now
  }
  return true;
}

bool ScrollCapture::grabStepFrame(Image& out) {
  if (options_.pace == ScrollPace::Repaint) {
    // Past the pace's own check, one more grab must agree; a frame taken at
    // the bound is checked as the fixed tick's are.
    int32_t agreeing = 0;
    if (!grabRepaintedFrame(out, agreeing)) return false;
    return agreeing == 0 ? settle(out, kSettleGrabs) : settle(out, agreeing + 1, agreeing);
  }
  // The tick came kSettleGrabs - 1 pauses early: the last grab falls where
  // the tick ends.
  return grabFrame(out) && settle(out, kSettleGrabs);
}

bool ScrollCapture::takeFirstFrame() {
  Image frame;
  if (!grabFrame(frame)) return false;
  stitcher_ = std::make_unique<Stitcher>(frame.width, frame.height);
  if (options_.pace == ScrollPace::Repaint) lastKept_ = frame;
  firstFrame_ = frame;
  firstStepWaited_ = false;
  const bool started = stitcher_->start(std::move(frame));
  stats_ = stitcher_->stats();
  return started;
}

void ScrollCapture::scrollTick() {
  disarmTimer();
  if (awaitingFirstFrame_) {
    awaitingFirstFrame_ = false;
    if (!takeFirstFrame()) {
      finishCapture();
      return;
    }
  } else {
    Image frame;
    const bool paced = options_.pace == ScrollPace::Repaint;
    if (!stitcher_ || !grabStepFrame(frame)) {
      finishCapture();
      return;
    }
    if (!firstFrame_.empty()) {
      if (!firstStepWaited_ && !stopRequested_ && changedRowSpan(frame, firstFrame_) == 0) {
        // The window may not have repainted the first step yet: one more
        // tick (and one more repaint wait) before it counts as the end.
        firstStepWaited_ = true;
        stepSentAtMs_ = host_.monotonicMs();
        armTimer();
        return;
      }
      firstFrame_ = Image();
    }
    if (paced) lastKept_ = frame;
    StepResult step = stitcher_->add(std::move(frame));
    // A frame that fits no offset may have been grabbed while the window
    // was still moving: grabbed again, settled, a little later.
    for (int32_t i = 0;
         i < kMaxRetakes && step.kind == StepKind::Unmatched && !step.finished && !stopRequested_;
         ++i) {
      host_.pause(kRetakeDelayMs);
      Image again;
      if (!grabFrame(again) || !settle(again, kSettleGrabs)) break;
      if (paced) lastKept_ = again;
      step = stitcher_->retake(std::move(again));
    }
    stats_ = stitcher_->stats();
    if (step.finished || step.kind == StepKind::Ignored) {
      finishCapture();
      return;
    }
  }
  host_.scrollStep(target_->handle, scrollX_, scrollY_);
  stepSentAtMs_ = host_.monotonicMs();
  if (stopRequested_) {
    finishCapture();
    return;
  }
  armTimer();
}

void ScrollCapture::finishCapture() {
  lastKept_ = Image();
  firstFrame_ = Image();
  Image image;
  if (stitcher_) {
    image = stitcher_->finish();
    stats_ = stitcher_->stats();
    stitcher_.reset();
  }
  if (image.empty()) {
    error_ = "no frame could be grabbed";
  } else {
    saved_ = sink_(image, error_);
  }
  image = Image();
  outcome_ = saved_ ? CaptureOutcome::Saved : CaptureOutcome::SaveFailed;
  if (pointerConfined_ && !lost_) host_.releasePointer();
  pointerConfined_ = false;
  capturing_ = false;
  cancel();
}

void ScrollCapture::cancel() {
  if (closed_) return;
  if (capturing_) {
    stopRequested_ = true;
    return;
  }
  closed_ = true;
  stopRequested_ = false;
  target_.reset();
  candidates_.clear();
  if (canvas_) {
    canvas_->shutdown();
    canvas_.reset();
  }
  if (timerArmed_) disarmTimer();
  if (overlayShown_ && !lost_) host_.destroyOverlay();
  overlayShown_ = false;
}

void ScrollCapture::armTimer() {
  // Paced steps wait for the window inside the tick; the tick itself comes
  // as soon as the loop has looked at its other events. The first frame
  // still waits a whole tick for the hole to repaint.
  const bool paced = options_.pace == ScrollPace::Repaint && !awaitingFirstFrame_;
  const uint32_t early = awaitingFirstFrame_ ? 0 : (kSettleGrabs - 1) * kSettleMs;
  host_.armTimer(paced ? 1 : kTickIntervalMs - early);
  timerArmed_ = true;
}

void ScrollCapture::disarmTimer() {
  if (!lost_) host_.disarmTimer();
  timerArmed_ = false;
}

}  // namespace dcap
