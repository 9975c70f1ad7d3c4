// One interactive scrolling capture, from the frozen desktop on the overlay
// to the stitched PNG file. Everything here runs on the thread that calls
// run(); the host is that thread's platform session.
//
// States (from the flags capturing, stopRequested and closed):
//
//   Picking    mouse moves frame the window under the pointer; a left click
//              on a target that can be stitched starts Scrolling; Esc, a
//              right button release or a cancel request close the capture
//              (nothing saved). On a host that reports the left button's
//              release, a press and a move of more than kDragThreshold
//              pixels drags a rectangle instead (framed as a window is);
//              its release starts Scrolling over that rectangle of the
//              window under its centre, scrolled at its centre; Esc or a
//              right button release while dragging drop the drag and go
//              back to framing windows. A press that did not become a drag
//              picks the window at its release.
//   Scrolling  every tick grabs a frame, measures it against the last one
//              and appends the new rows, then scrolls one more step; when
//              the content stops moving (or the stitch ends otherwise) the
//              capture is saved and closed. Esc or a cancel request go to
//              Stopping; clicks and mouse moves do nothing.
//   Stopping   like Scrolling, but the next tick finishes after its frame.
//   Closed     everything released; the event loop ends.
//
// Choices made where the platform or the user leaves a gap:
//  * A left click while no window is framed yet, or on a window whose frame
//    (its rectangle inset by kFrameInset) is narrower than kMinFrameWidth or
//    lower than kMinFrameHeight, is ignored: the capture stays Picking.
//  * The click point is moved into the transparent hole if it lies on the
//    window's outer kFrameInset pixels, so that the scroll requests reach the
//    live window and not the overlay; the pointer is held on that point.
//  * A grab that yields no picture finishes the capture with the frames
//    taken so far; with no frame at all no file is written (SaveFailed).
//  * When the platform connection is lost the capture ends at once and sends
//    nothing more to the host: while scrolling it saves the frames taken so
//    far, otherwise it closes.
//  * When the host says a window seen through the hole needs a tick to
//    repaint, frame 0 is taken at the first tick, which then sends the first
//    scroll step; otherwise frame 0 is taken and the first step sent at the
//    click.
//
// Steering (CaptureOptions):
//  * Scroll method: steps are sent with the ScrollMethodPlan's method; while
//    no step has moved the content, a step that did not move hands over to
//    the next method (the stitch starts over from that frame) before the
//    end is declared. No method that moved: NotScrollable, one frame saved.
//  * fromTop: before frame 0 the window is sent steps back to its start,
//    one a tick, each verified by a grab (it moved when at least a quarter
//    of the frame changed), until one does not move; a method whose first
//    such step does not move hands over to the next.
//  * Direction Right: frames are transposed on the way into the stitch and
//    the image back on the way out (StitchAxis).
//  * Limits: the image's extent (the stitch cuts it), maxSteps steps sent
//    after frame 0, timeoutMs from the pick; reaching one saves the frames
//    so far as Limit. A stop while scrolling saves them as Stopped.
//  * startDelayMs from the pick to frame 0 and the first step (at least a
//    tick when the host needs one for the hole to repaint); stepDelayMs is
//    the tick.
//  * A source given from script (CaptureOptions::source Region or Window)
//    shows no overlay and has no pick: open() finds the window (for a
//    region, the one under its centre) in the window tree and starts
//    Scrolling at once, the pointer held on the centre of the frame; a
//    window that is not shown, a region off the screen, or a frame too small
//    to stitch ends the capture as NoWindow. The frame is the region, or the
//    window's rectangle clipped to the screen (no inset: no highlight frames
//    it). With no overlay there is no Esc; a cancel request stops it.
//  * Manual mode (CaptureOptions::manual): from the pick (or at once, from
//    script) nothing is sent and the pointer is not held; the host lets
//    the user's input through to the frame (passInputThrough; a host that
//    cannot ends the capture as Unsupported) and the frame is drawn around
//    it. Every kManualPollMs a grab is compared with the frame kept last;
//    one that changed is settled (as a step's frame is) and given to the
//    stitch in manual mode, which places it either way and appends only
//    rows below the furthest reached; the image stays in memory until the
//    end (no streaming). Enter, or a left press while scrolling (outside
//    the frame: inside it goes to the window), ends it as Saved; Esc or a
//    cancel request as Stopped; timeoutMs and maxExtent as Limit. The
//    scroll method, fromTop and maxSteps do not apply.
//  * The path is tried before the overlay is shown: a folder that does not
//    exist or cannot be written ends the capture as SaveFailed at once.
//
// Pacing (CaptureOptions::pace). By default every step's frame is taken one
// tick (stepDelayMs) after the step. With ScrollPace::Repaint the next
// tick comes at once, and it takes the frame as soon as the window has
// repainted after the step and settled, one tick after the step at the
// latest:
//  * a host that reports repaints (waitForRepaint gives Settled or Quiet)
//    says when the window has settled; a host that does not (Unknown) is
//    asked to wait a moment between grabs, and the window has settled when
//    two grabs in a row agree;
//  * a settled frame is the step's frame only if it differs from the last
//    frame kept over at least a quarter of the frame's height (from its
//    first to its last changed row): a repaint that did not come from the
//    step, such as a blinking caret, changes a few rows and is waited past;
//  * when the bound passes, the latest grab is the frame, whatever it shows:
//    so a window that stopped moving ends the capture exactly as with the
//    fixed tick, one tick after its last step.
// With either pace every frame is settled: a grab a few milliseconds later
// shows the same (a window still animating its scroll, or painting, does
// not; a caret or a small animation does not count: the grabs must differ
// over an eighth of the frame's height), and a step whose frame
// fits no offset is grabbed again (kMaxRetakes times) before it is held.
// With either pace, a first step whose frame still shows frame 0 (a window
// slow to repaint on a loaded machine) is given one more tick before the
// capture takes it for a window that does not scroll.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../common/file_io.h"
#include "../../common/image.h"
#include "capture_control.h"
#include "capture_host.h"
#include "capture_options.h"
#include "overlay_canvas.h"
#include "picking.h"
#include "region_drag.h"
#include "scroll_method.h"
#include "stitch_axis.h"
#include "stitcher.h"

namespace dcap {

// The overlay's colour key in the canvas convention's byte order
// (0x00BBGGRR: red 0xAE, green 0x33, blue 0x35).
constexpr uint32_t kColorKey = 0x3533AE;
// The same colour as the host takes it, 0x00RRGGBB.
constexpr uint32_t kColorKeyRgb = toArgb(kColorKey) & 0x00FFFFFFu;
// The canvas colour that fills the hole: exactly the colour key, opaque.
constexpr uint32_t kHoleFillColor = 0xFF000000u | kColorKey;
constexpr uint32_t kOverlayBackgroundColor = 0xFFFFFFFF;
constexpr uint32_t kTickIntervalMs = kDefaultStepDelayMs;
// Steps back to the start (fromTop) after which the capture starts anyway.
constexpr int32_t kMaxStartSteps = 2000;
// A frame is settled when grabs kSettleMs apart agree: kSettleGrabs of them
// with the fixed tick (which starts grabbing that much before the tick ends),
// one more than the repaint pace's own check; a window still moving is
// grabbed again, for at most kMaxSettleMs.
constexpr uint32_t kSettleMs = 10;
constexpr int32_t kSettleGrabs = 4;
constexpr uint32_t kMaxSettleMs = 400;
// Grabs again of a step whose frame fitted no offset, and the wait before each.
constexpr int32_t kMaxRetakes = 2;
constexpr uint32_t kRetakeDelayMs = 60;
// Manual mode: how often the frame is grabbed to see whether it changed.
constexpr uint32_t kManualPollMs = 40;

// Where a finished capture's image goes; false (with a reason) when it could
// not be saved.
using ImageSink = std::function<bool(const Image& image, std::string& error)>;

class ScrollCapture {
 public:
  enum class State { Picking, Scrolling, Stopping, Closed };

  // `host` must outlive the capture. The stitched image is written as PNG to
  // `outputPath` unless another sink is set.
  ScrollCapture(CaptureHost& host, NativePath outputPath,
                CaptureOptions options = CaptureOptions());
  ~ScrollCapture();
  ScrollCapture(const ScrollCapture&) = delete;
  ScrollCapture& operator=(const ScrollCapture&) = delete;

  // open(), then eventLoop(). Returns whether the image was saved.
  bool run();

  // Connects, freezes the desktop (a grab of the whole virtual screen),
  // collects the candidates and shows the overlay with the frozen desktop.
  // Runs once. False, with the capture closed, when the host cannot connect
  // or show the overlay.
  bool open();

  // Hands the host's events to handleEvent until the capture is closed.
  void eventLoop();

  // The overlay's event handler.
  void handleEvent(const Event& event);

  // Closes the capture while picking; asks it to stop at the next tick while
  // scrolling. Does nothing once closed.
  void cancel();

  // Replaces the PNG file as destination of the stitched image (which is
  // then kept in memory until the end, and the path is not tried before the
  // overlay is shown).
  void setImageSink(ImageSink sink) {
    sink_ = std::move(sink);
    probePath_ = false;
    customSink_ = true;
  }
  // Whether the PNG file is being written as the capture goes (rows final
  // in the stitch are encoded at once), rather than at the end.
  bool streaming() const { return stream_ != nullptr; }

  State state() const;
  CaptureOutcome outcome() const { return outcome_; }
  bool saved() const { return saved_; }
  bool capturing() const { return capturing_; }
  bool stopRequested() const { return stopRequested_; }
  bool closed() const { return closed_; }
  const NativePath& outputPath() const { return outputPath_; }
  const CaptureOptions& options() const { return options_; }
  const std::optional<TargetWindow>& target() const { return target_; }
  // The screen rectangle of the frames, once scrolling has started.
  const Rect& frameRect() const { return frame_; }
  const std::vector<TargetWindow>& candidates() const { return candidates_; }
  const OverlayCanvas* canvas() const { return canvas_.get(); }
  // Counters of the last stitch; empty before scrolling started.
  const StitchStats& stitchStats() const { return stats_; }
  // The method that moved the content, frames stitched and the image's size.
  CaptureSummary summary() const { return summary_; }
  // Why the capture could not connect or save, if it could not.
  const std::string& error() const { return error_; }

 private:
  void hoverAt(int32_t x, int32_t y);
  bool canScroll(const TargetWindow& window) const;
  void startScrolling(int32_t x, int32_t y);
  void pickAt(int32_t x, int32_t y);
  void startRegion(Rect region);
  void dropDrag();
  bool startFromScript();
  bool grabFrame(Image& out);
  // `agreeing`: 2 when the frame's last two grabs agreed, 1 when the host
  // reported it settled, 0 when it was taken at the tick's bound.
  bool grabRepaintedFrame(Image& out, int32_t& agreeing);
  // Grabs again every kSettleMs until `grabs` grabs in a row (`out` the
  // latest of `agreeing` agreeing ones so far) agree; `out` is then the
  // latest. False when a grab failed.
  bool settle(Image& out, int32_t grabs, int32_t agreeing = 1);
  // The step's frame with the capture's pace, settled.
  bool grabStepFrame(Image& out);
  void scrollTick();
  void manualTick();
  void beginAfterFirstWait();
  void startTick(Image frame);
  void stitchTick(Image frame);
  bool startStitch(Image frame);
  bool sendForward();
  bool sendToStart();
  // Whether maxSteps or the timeout has passed; limitReached also records it
  // as the capture's end.
  bool limitsPassed();
  bool limitReached();
  void reportFrame(int32_t offset);
  void finishCapture();
  void armTimer(uint32_t intervalMs = 0);
  void disarmTimer();

  CaptureHost& host_;
  const CaptureOptions options_;
  std::unique_ptr<OverlayCanvas> canvas_;  // holds the frozen desktop as its background
  NativePath outputPath_;
  std::vector<TargetWindow> candidates_;
  std::optional<TargetWindow> target_;
  Rect frame_;  // the screen rectangle every frame is grabbed from
  RegionDrag drag_;
  int32_t pointerX_ = 0;  // the last position a mouse move reported
  int32_t pointerY_ = 0;
  bool capturing_ = false;
  bool closed_ = false;
  bool stopRequested_ = false;
  bool saved_ = false;
  std::unique_ptr<Stitcher> stitcher_;  // the previous frame and the growing image
  Image lastKept_;                      // repaint pacing: the frame the last step kept
  Image firstFrame_;                    // frame 0, until the first step's frame differs from it
  bool firstStepWaited_ = false;        // the first step was given one more tick
  uint64_t stepSentAtMs_ = 0;           // when the last step was sent, on the host's clock

  bool opened_ = false;
  bool lost_ = false;  // the host's connection is gone: call it no more
  bool overlayShown_ = false;
  bool pointerConfined_ = false;
  bool timerArmed_ = false;
  bool awaitingFirstFrame_ = false;
  bool probePath_ = true;  // try the path before showing the overlay
  StitchAxis axis_;
  ScrollMethodPlan plan_;       // the forward steps
  ScrollMethodPlan startPlan_;  // the steps to the start (fromTop)
  bool toStart_ = false;        // still moving the window to its start
  int32_t toStartSteps_ = 0;
  Image toStartLast_;  // the frame before the last step to the start
  uint64_t pickedAtMs_ = 0;
  int32_t stepsSent_ = 0;  // forward steps since frame 0
  bool limitHit_ = false;
  CaptureSummary summary_;
  int32_t scrollX_ = 0;  // the held pointer position, where scroll steps are sent
  int32_t scrollY_ = 0;
  CaptureOutcome outcome_ = CaptureOutcome::Cancelled;
  StitchStats stats_;
  std::string error_;
  ImageSink sink_;
  bool customSink_ = false;
  std::unique_ptr<PngStream> stream_;  // the PNG file, written as rows become final
};

}  // namespace dcap
