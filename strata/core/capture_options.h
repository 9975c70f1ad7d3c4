// How a scrolling capture is run, as the caller chose it.
#pragma once

#include <cstdint>
#include <functional>

#include "../../common/geometry.h"

namespace dcap {

// When the frame of a scroll step is taken.
enum class ScrollPace {
  // A fixed tick (CaptureOptions::stepDelayMs) after each step.
  Tick,
  // As soon as the window has repainted after the step and settled, and at
  // the latest one tick after the step.
  Repaint,
};

// The input that scrolls the picked window. Auto tries the platform's
// methods in turn (CaptureHost::scrollMethods) while nothing has moved yet.
enum class ScrollMethod { Auto, Message, Wheel, Keys };

// Which way the capture scrolls: Down stitches frames top to bottom, Right
// side by side.
enum class ScrollDirection { Down, Right };

// What is captured: the window the user picks on the overlay, or, given
// from script, a rectangle of the screen or one window, captured at once
// without the overlay.
enum class CaptureSource { Pick, Region, Window };

constexpr uint32_t kDefaultStepDelayMs = 200;
constexpr uint32_t kMinStepDelayMs = 10;
constexpr int32_t kDefaultScrollBarWidth = 20;

// One stitched frame, as the capture's progress reports it.
struct FrameProgress {
  int32_t index = 0;   // 0 for the first frame
  int32_t offset = 0;  // rows (columns) the content moved since the last frame
  int32_t width = 0;   // the image so far
  int32_t height = 0;
  ScrollMethod method = ScrollMethod::Auto;  // the method in use; Auto before one has moved
};

struct CaptureOptions {
  ScrollPace pace = ScrollPace::Tick;
  ScrollMethod method = ScrollMethod::Auto;
  ScrollDirection direction = ScrollDirection::Down;
  // Scroll the window to its top (left) before the first frame.
  bool fromTop = false;
  // Limits; reaching one ends the capture with the frames so far.
  // Rows (columns for Right) of the image; 0, and anything above it, is the
  // stitch's own limit (kMaxImageHeight).
  int32_t maxExtent = 0;
  int32_t maxSteps = 0;    // scroll steps after the first frame; 0: no limit
  uint32_t timeoutMs = 0;  // from the pick; 0: no limit
  uint32_t stepDelayMs = kDefaultStepDelayMs;
  uint32_t startDelayMs = 0;  // from the pick to the first step
  // Columns at the window's right edge (rows at its bottom for Right) that
  // are neither compared nor copied: the scroll bar. 0 keeps every column.
  int32_t scrollBarWidth = kDefaultScrollBarWidth;
  CaptureSource source = CaptureSource::Pick;
  // The user scrolls the window (any input); nothing is sent. Each frame
  // that changed and then held still is stitched; Enter or a left click
  // outside the frame ends the capture, Esc stops it.
  bool manual = false;
  // Source Region: screen pixels, at least one of them (the window under
  // its centre is the one scrolled). Source Window: the platform handle
  // (an X window id, an HWND).
  Rect region;
  uint64_t window = 0;
  // Called on the capture's thread after each frame has been stitched.
  std::function<void(const FrameProgress&)> onFrame;
};

}  // namespace dcap
