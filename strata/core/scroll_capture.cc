#include "scroll_capture.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dcap {

ScrollCapture::ScrollCapture(CaptureHost& host, NativePath outputPath, CaptureOptions options)
    : host_(host),
      options_(options),
      outputPath_(std::move(outputPath)),
      axis_(options.direction),
      plan_(options.method, host.scrollMethods()),
      startPlan_(options.method, host.scrollMethods()) {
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
  if (probePath_ && !canCreateFileAt(outputPath_, &error_)) {
    outcome_ = CaptureOutcome::SaveFailed;
    closed_ = true;
    return false;
  }
  if (!host_.connect(error_)) {
    outcome_ = host_.unsupported() ? CaptureOutcome::Unsupported : CaptureOutcome::NoDesktop;
    closed_ = true;
    return false;
  }
  if (options_.manual && !host_.canPassInputThrough()) {
    error_ = "this desktop cannot let the user's input through to the window";
    outcome_ = CaptureOutcome::Unsupported;
    closed_ = true;
    return false;
  }
  if (options_.source != CaptureSource::Pick) return startFromScript();
  const Size screen = host_.virtualScreenSize();
  Image snapshot;
  if (!host_.grabRect(0, 0, screen.width, screen.height, snapshot)) snapshot = Image();
  candidates_ = collectCandidates(
      host_.windowTree(), [this](const std::string& c) { return host_.isPickableClass(c); });
  if (!host_.createOverlay(screen, kColorKeyRgb)) {
    error_ = "the overlay could not be created";
    // A desktop with no surface for the overlay cannot run an interactive
    // capture (one from script may still run there).
    outcome_ = host_.unsupported() ? CaptureOutcome::Unsupported : CaptureOutcome::NoDesktop;
    cancel();
    return false;
  }
  overlayShown_ = true;
  canvas_ = std::make_unique<OverlayCanvas>(host_.overlaySurface(), kOverlayBackgroundColor);
  canvas_->setBackground(std::move(snapshot));
  return true;
}

bool ScrollCapture::startFromScript() {
  const Size screen = host_.virtualScreenSize();
  const DesktopWindow tree = host_.windowTree();
  std::optional<Rect> frame;
  WindowHandle handle = 0;
  if (options_.source == CaptureSource::Window) {
    handle = options_.window;
    frame = shownWindowRect(tree, handle, screen);
  } else {
    const Rect& r = options_.region;
    const Rect clipped{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, screen.width),
                       std::min(r.bottom, screen.height)};
    if (clipped.width() > 0 && clipped.height() > 0) {
      // The window under the centre is the one scrolled, as a pick finds it.
      const std::vector<TargetWindow> all = collectCandidates(
          tree, [this](const std::string& c) { return host_.isPickableClass(c); });
      const TargetWindow* under =
          candidateAt(all, clipped.left + clipped.width() / 2, clipped.top + clipped.height() / 2);
      if (under != nullptr) {
        handle = under->handle;
        frame = clipped;
      }
    }
  }
  const bool usable = frame && frameSizeUsable(axis_.width(frame->width(), frame->height()),
                                               axis_.height(frame->width(), frame->height()));
  if (!usable) {
    error_ = options_.source == CaptureSource::Window ? "the window is not shown on any screen"
                                                      : "the region shows no window";
    outcome_ = CaptureOutcome::NoWindow;
    closed_ = true;
    return false;
  }
  TargetWindow t;
  t.handle = handle;
  t.left = frame->left;
  t.top = frame->top;
  t.right = frame->right;
  t.bottom = frame->bottom;
  t.width = frame->width();
  t.height = frame->height();
  target_ = t;
  frame_ = *frame;
  capturing_ = true;
  startScrolling(frame->left + frame->width() / 2, frame->top + frame->height() / 2);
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
      if (event.escape && drag_.pressed() && !capturing_) {
        dropDrag();
      } else if (event.escape) {
        cancel();
      } else if (event.enter && capturing_ && options_.manual && !awaitingFirstFrame_) {
        finishCapture();
      }
      break;
    case EventType::Timer:
      if (capturing_) scrollTick();
      break;
    case EventType::MouseMove:
      pointerX_ = event.x;
      pointerY_ = event.y;
      if (!capturing_ && drag_.pressed()) {
        if (drag_.move(event.x, event.y) && canvas_) {
          target_.reset();
          canvas_->clearFrames();
          canvas_->addFrame(
              makeFrameShape(kHighlightThickness, kHighlightBorderColor, drag_.rect(), 0));
        }
        break;
      }
      hoverAt(event.x, event.y);
      break;
    case EventType::LeftButtonDown:
      // Manual mode: the press reached the overlay, so it fell outside the
      // frame; it ends the capture.
      if (capturing_ && options_.manual && !awaitingFirstFrame_) {
        finishCapture();
        break;
      }
      if (capturing_) break;
      if (host_.reportsLeftButtonUp()) {
        drag_.press(event.x, event.y);
      } else {
        pickAt(event.x, event.y);
      }
      break;
    case EventType::LeftButtonUp:
      if (capturing_) break;
      switch (drag_.release(event.x, event.y)) {
        case RegionDrag::Release::Click:
          pickAt(drag_.pressX(), drag_.pressY());
          break;
        case RegionDrag::Release::Region:
          startRegion(drag_.rect());
          break;
        case RegionDrag::Release::None:
          break;
      }
      break;
    case EventType::RightButtonUp:
      if (capturing_) break;
      if (drag_.pressed()) {
        dropDrag();
      } else {
        cancel();
      }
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

void ScrollCapture::pickAt(int32_t x, int32_t y) {
  if (capturing_ || !target_ || !canScroll(*target_)) return;
  const TargetWindow& t = *target_;
  frame_ = Rect{t.left + kFrameInset, t.top + kFrameInset, t.right - kFrameInset,
                t.bottom - kFrameInset};
  capturing_ = true;
  startScrolling(x, y);
}

void ScrollCapture::startRegion(Rect region) {
  const Size screen = host_.virtualScreenSize();
  region = Rect{std::max(region.left, 0), std::max(region.top, 0),
                std::min(region.right, screen.width), std::min(region.bottom, screen.height)};
  const int32_t cx = region.left + region.width() / 2;
  const int32_t cy = region.top + region.height() / 2;
  const TargetWindow* under = candidateAt(candidates_, cx, cy);
  if (under == nullptr || region.width() <= 0 || region.height() <= 0 ||
      !frameSizeUsable(axis_.width(region.width(), region.height()),
                       axis_.height(region.width(), region.height()))) {
    // Too small to stitch: back to framing windows.
    dropDrag();
    return;
  }
  target_ = *under;
  frame_ = region;
  capturing_ = true;
  startScrolling(cx, cy);
}

void ScrollCapture::dropDrag() {
  drag_.cancel();
  target_.reset();
  if (canvas_) canvas_->clearFrames();
  hoverAt(pointerX_, pointerY_);
}

void ScrollCapture::startScrolling(int32_t x, int32_t y) {
  scrollX_ = std::clamp(x, frame_.left, frame_.right - 1);
  scrollY_ = std::clamp(y, frame_.top, frame_.bottom - 1);
  if (options_.manual) {
    // The pointer is the user's: the input goes through to the window.
    if (!host_.passInputThrough(target_->handle, frame_)) {
      error_ = "this desktop cannot let the user's input through to the window";
      outcome_ = CaptureOutcome::Unsupported;
      capturing_ = false;
      cancel();
      return;
    }
  } else {
    host_.confinePointer(scrollX_, scrollY_);
    pointerConfined_ = true;
  }
  pickedAtMs_ = host_.monotonicMs();

  // A hole in the overlay shows the live window; with no overlay (a source
  // given from script) it has been on the screen all along. In manual mode
  // the frame around it shows the user what is captured.
  bool needsRepaint = false;
  if (canvas_) {
    canvas_->addFrame(makeFrameShape(options_.manual ? kHighlightThickness : 0,
                                     options_.manual ? kHighlightBorderColor : 0, frame_,
                                     kHoleFillColor));
    needsRepaint = host_.needsRepaintBeforeFirstFrame();
  }
  const uint32_t firstWait =
      std::max(needsRepaint ? options_.stepDelayMs : 0u, options_.startDelayMs);
  if (firstWait > 0) {
    awaitingFirstFrame_ = true;
    armTimer(firstWait);
    return;
  }
  beginAfterFirstWait();
}

void ScrollCapture::beginAfterFirstWait() {
  Image frame;
  if (!grabFrame(frame)) {
    finishCapture();
    return;
  }
  if (options_.manual) {
    if (!startStitch(std::move(frame)) || stopRequested_ || limitReached()) {
      finishCapture();
      return;
    }
    lastKept_ = stitcher_ ? firstFrame_ : Image();
    firstFrame_ = Image();
    armTimer(kManualPollMs);
    return;
  }
  if (options_.fromTop && !stopRequested_) {
    toStart_ = true;
    toStartLast_ = std::move(frame);
    if (sendToStart()) {
      armTimer();
      return;
    }
    toStart_ = false;
    frame = std::move(toStartLast_);
    toStartLast_ = Image();
  }
  if (!startStitch(std::move(frame)) || stopRequested_ || limitReached()) {
    finishCapture();
    return;
  }
  sendForward();
  armTimer();
}

bool ScrollCapture::grabFrame(Image& out) {
  const int32_t width = frame_.width();
  const int32_t height = frame_.height();
  if (!host_.grabRect(frame_.left, frame_.top, width, height, out)) {
    return false;
  }
  if (out.width != width || out.height != height) return false;
  if (axis_.transposed()) out = axis_.toStitch(std::move(out));
  return true;
}

namespace {

// Rows from the first to the last one in which the two frames (of one size)
// differ, over the columns that are stitched (the scroll bar at the right
// edge moves ahead of the content); 0 when they agree there.
int32_t changedRowSpan(const Image& a, const Image& b, int32_t crop) {
  if (a.width != b.width || a.height != b.height) return a.height;
  const size_t rowBytes = static_cast<size_t>(std::max(0, a.width - crop)) * 4;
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
  const uint64_t deadline = stepSentAtMs_ + options_.stepDelayMs;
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
    if (settled && changedRowSpan(out, lastKept_, options_.scrollBarWidth) * 4 >= out.height) {
      agreeing = seen == CaptureHost::RepaintWait::Unknown ? 2 : 1;
      return true;
    }
  }
}

namespace {

// Whether two grabs show a window that is still moving: they differ over at
// least an eighth of the frame's height (a caret or a small animation
// changes less).
bool stillMoving(const Image& a, const Image& b, int32_t scrollBarWidth) {
  return changedRowSpan(a, b, scrollBarWidth) * 8 >= a.height;
}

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
    agreeing = stillMoving(out, next, options_.scrollBarWidth) ? 1 : agreeing + 1;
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

bool ScrollCapture::startStitch(Image frame) {
  const int32_t limit =
      options_.maxExtent > 0 ? std::min(options_.maxExtent, kMaxImageHeight) : kMaxImageHeight;
  // A restart (another scroll method took over, the start was reached)
  // begins the file anew.
  stitcher_.reset();
  stream_.reset();
  stitcher_ = std::make_unique<Stitcher>(frame.width, frame.height, limit, options_.scrollBarWidth);
  // Manual mode keeps the image in memory: any row may be scrolled back to
  // and replaced until the end.
  stitcher_->setManual(options_.manual);
  if (!customSink_ && options_.direction == ScrollDirection::Down && !options_.manual) {
    // Rows go into the file as they become final; where the platform cannot
    // stream (or the path is a FIFO) the image is encoded whole at the end.
    // A capture to the right keeps its image: the stitch's rows are the
    // image's columns.
    std::string why;
    stream_ = openPngStream(outputPath_, frame.width, &why);
    if (stream_) stitcher_->setRowSink(stream_.get());
  }
  if (options_.pace == ScrollPace::Repaint) lastKept_ = frame;
  if (summary_.frames == 0) {
    // The capture's first step (not a later scroll method's) may be slow.
    firstFrame_ = frame;
    firstStepWaited_ = false;
  }
  const bool started = stitcher_->start(std::move(frame));
  stats_ = stitcher_->stats();
  if (started && summary_.frames == 0) reportFrame(0);
  return started;
}

bool ScrollCapture::sendForward() {
  CaptureHost::ScrollRequest r{plan_.current(), options_.direction,
                               CaptureHost::ScrollMove::Forward};
  stepSentAtMs_ = host_.monotonicMs();
  ++stepsSent_;
  while (!plan_.empty()) {
    r.method = plan_.current();
    if (host_.sendScroll(target_->handle, scrollX_, scrollY_, r)) return true;
    if (!plan_.skip()) break;
  }
  return false;
}

bool ScrollCapture::sendToStart() {
  CaptureHost::ScrollRequest r{startPlan_.current(), options_.direction,
                               CaptureHost::ScrollMove::ToStart};
  while (!startPlan_.empty()) {
    r.method = startPlan_.current();
    if (host_.sendScroll(target_->handle, scrollX_, scrollY_, r)) {
      stepSentAtMs_ = host_.monotonicMs();
      ++toStartSteps_;
      return true;
    }
    if (!startPlan_.skip()) break;
  }
  return false;
}

bool ScrollCapture::limitsPassed() {
  return (options_.maxSteps > 0 && stepsSent_ >= options_.maxSteps) ||
         (options_.timeoutMs > 0 && host_.monotonicMs() - pickedAtMs_ >= options_.timeoutMs);
}

bool ScrollCapture::limitReached() {
  if (limitsPassed()) limitHit_ = true;
  return limitHit_;
}

void ScrollCapture::reportFrame(int32_t offset) {
  FrameProgress p;
  p.index = summary_.frames++;
  p.offset = offset;
  p.width = axis_.width(stitcher_->frameWidth(), stitcher_->imageHeight());
  p.height = axis_.height(stitcher_->frameWidth(), stitcher_->imageHeight());
  p.method = plan_.confirmed();
  summary_.width = p.width;
  summary_.height = p.height;
  if (options_.onFrame) options_.onFrame(p);
}

void ScrollCapture::scrollTick() {
  disarmTimer();
  if (awaitingFirstFrame_) {
    awaitingFirstFrame_ = false;
    beginAfterFirstWait();
    return;
  }
  if (options_.manual) {
    manualTick();
    return;
  }
  Image frame;
  if ((!toStart_ && !stitcher_) || !(toStart_ ? grabFrame(frame) : grabStepFrame(frame))) {
    if (toStart_ && !toStartLast_.empty()) {
      // The last good frame becomes frame 0.
      toStart_ = false;
      startStitch(std::move(toStartLast_));
      toStartLast_ = Image();
    }
    finishCapture();
    return;
  }
  if (toStart_) {
    startTick(std::move(frame));
  } else {
    stitchTick(std::move(frame));
  }
}

void ScrollCapture::startTick(Image frame) {
  // Moved: a step away from the frame before, over a quarter of its height.
  const bool moved =
      changedRowSpan(frame, toStartLast_, options_.scrollBarWidth) * 4 >= frame.height;
  toStartLast_ = Image();
  if (!stopRequested_ && !limitsPassed()) {
    bool again = false;
    if (moved) {
      startPlan_.moved();
      again = toStartSteps_ < kMaxStartSteps;
    } else {
      again = startPlan_.next();
    }
    if (again) {
      toStartLast_ = frame;
      if (sendToStart()) {
        armTimer();
        return;
      }
      toStartLast_ = Image();
    }
  }
  toStart_ = false;
  if (!startStitch(std::move(frame)) || stopRequested_ || limitReached()) {
    finishCapture();
    return;
  }
  sendForward();
  armTimer();
}

void ScrollCapture::stitchTick(Image frame) {
  if (!firstFrame_.empty()) {
    if (!firstStepWaited_ && !stopRequested_ &&
        changedRowSpan(frame, firstFrame_, options_.scrollBarWidth) == 0) {
      // The window may not have repainted the first step yet: one more
      // tick (and one more repaint wait) before it counts as the end.
      firstStepWaited_ = true;
      stepSentAtMs_ = host_.monotonicMs();
      armTimer();
      return;
    }
    firstFrame_ = Image();
  }
  const bool paced = options_.pace == ScrollPace::Repaint;
  if (paced) lastKept_ = frame;
  const bool probing = plan_.confirmed() == ScrollMethod::Auto;
  Image newest;
  if (probing) newest = frame;
  StepResult step = stitcher_->add(std::move(frame));
  // A frame that fits no offset may have been grabbed while the window was
  // still moving: grabbed again, settled, a little later.
  for (int32_t i = 0;
       i < kMaxRetakes && step.kind == StepKind::Unmatched && !step.finished && !stopRequested_;
       ++i) {
    host_.pause(kRetakeDelayMs);
    Image again;
    if (!grabFrame(again) || !settle(again, kSettleGrabs)) break;
    if (paced) lastKept_ = again;
    if (probing) newest = again;
    step = stitcher_->retake(std::move(again));
  }
  stats_ = stitcher_->stats();
  if (probing) {
    if (step.kind == StepKind::Unchanged) {
      // Nothing has moved yet: the next method, if there is one, from this
      // frame on; the stitch starts over with it as frame 0.
      if (!stopRequested_ && !limitsPassed() && plan_.next()) {
        stitcher_.reset();
        if (!startStitch(std::move(newest))) {
          finishCapture();
          return;
        }
        sendForward();
        armTimer();
        return;
      }
    } else if (step.kind != StepKind::Ignored) {
      plan_.moved();
    }
  }
  if (step.kind != StepKind::Unchanged && step.kind != StepKind::Ignored) {
    reportFrame(step.offset);
  }
  if (step.finished || step.kind == StepKind::Ignored || limitReached()) {
    finishCapture();
    return;
  }
  sendForward();
  if (stopRequested_) {
    finishCapture();
    return;
  }
  armTimer();
}

void ScrollCapture::manualTick() {
  Image frame;
  if (stopRequested_ || limitReached() || !stitcher_ || !grabFrame(frame)) {
    finishCapture();
    return;
  }
  if (changedRowSpan(frame, lastKept_, options_.scrollBarWidth) > 0) {
    // Changed since the frame kept last: stitched once it holds still.
    if (!settle(frame, kSettleGrabs)) {
      finishCapture();
      return;
    }
    lastKept_ = frame;
    const StepResult step = stitcher_->add(std::move(frame));
    stats_ = stitcher_->stats();
    if (step.kind == StepKind::Moved || step.kind == StepKind::Blank ||
        step.kind == StepKind::Limit) {
      reportFrame(step.offset);
    }
    if (step.finished || step.kind == StepKind::Ignored) {
      finishCapture();
      return;
    }
  }
  armTimer(kManualPollMs);
}

void ScrollCapture::finishCapture() {
  lastKept_ = Image();
  firstFrame_ = Image();
  toStartLast_ = Image();
  Image image;
  bool started = false;
  if (stitcher_) {
    image = axis_.fromStitch(stitcher_->finish());
    stats_ = stitcher_->stats();
    started = stitcher_->started();
    if (stream_ && started) {
      // The rows went to the file: the image's size is the stitch's.
      summary_.width = stitcher_->frameWidth();
      summary_.height = stitcher_->imageHeight();
    }
    stitcher_.reset();
  }
  summary_.method = plan_.confirmed();
  if (!stream_) {
    summary_.width = image.width;
    summary_.height = image.height;
  }
  if (stream_) {
    if (!started) {
      error_ = "no frame could be grabbed";
    } else if (stats_.end == StitchEnd::SinkFailed) {
      stream_->finish(&error_);  // removes the temporary file, tells why
      if (error_.empty()) error_ = "the image could not be written";
    } else {
      saved_ = stream_->finish(&error_);
    }
    stream_.reset();
  } else if (image.empty()) {
    error_ = "no frame could be grabbed";
  } else {
    saved_ = sink_(image, error_);
  }
  image = Image();
  if (!saved_) {
    outcome_ = CaptureOutcome::SaveFailed;
  } else if (stopRequested_) {
    outcome_ = CaptureOutcome::Stopped;
  } else if (limitHit_ || stats_.end == StitchEnd::Limit) {
    outcome_ = CaptureOutcome::Limit;
  } else if (summary_.method == ScrollMethod::Auto && stats_.end == StitchEnd::Unchanged) {
    outcome_ = CaptureOutcome::NotScrollable;
  } else {
    outcome_ = CaptureOutcome::Saved;
  }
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

void ScrollCapture::armTimer(uint32_t intervalMs) {
  // Paced steps wait for the window inside the tick; the tick itself comes
  // as soon as the loop has looked at its other events. The first frame
  // still waits a whole tick for the hole to repaint, and steps back to the
  // start are verified a tick later. Fixed-tick steps come early by the
  // settle check's grabs, whose last one falls where the tick ends.
  const bool paced = options_.pace == ScrollPace::Repaint && !awaitingFirstFrame_ && !toStart_;
  if (intervalMs == 0) {
    const uint32_t early = (kSettleGrabs - 1) * kSettleMs;
    const bool settled = !awaitingFirstFrame_ && !toStart_ && options_.stepDelayMs > early;
    intervalMs = paced ? 1 : options_.stepDelayMs - (settled ? early : 0);
  }
  host_.armTimer(intervalMs);
  timerArmed_ = true;
}

void ScrollCapture::disarmTimer() {
  if (!lost_) host_.disarmTimer();
  timerArmed_ = false;
}

}  // namespace dcap
