// How a scrolling capture is run, as the caller chose it.
#pragma once

#include <cstdint>

#include "stitcher.h"

namespace dcap {

// When the frame of a scroll step is taken.
enum class ScrollPace {
  // A fixed tick after each step (kTickIntervalMs).
  Tick,
  // As soon as the window has repainted after the step and settled, and at
  // the latest one tick after the step.
  Repaint,
};

struct CaptureOptions {
  ScrollPace pace = ScrollPace::Tick;
  // Height at which the stitch stops (outcome Limit), 1..kMaxImageHeight.
  int32_t maxHeight = kMaxImageHeight;
};

}  // namespace dcap
