// A rectangle dragged with the left button on the overlay, told apart from a
// plain click. Coordinates are screen pixels; only the capture's thread uses
// it.
#pragma once

#include <cstdint>

#include "../../common/geometry.h"

namespace dcap {

// Pixels the pointer must move from the press, along either axis, before
// the press becomes a drag; a smaller move still counts as a click.
constexpr int32_t kDragThreshold = 4;

class RegionDrag {
 public:
  enum class Release {
    None,    // no press was held, or the drag was cancelled
    Click,   // the pointer stayed within kDragThreshold of the press
    Region,  // a drag: rect() is the rectangle
  };

  // The left button went down at (x, y).
  void press(int32_t x, int32_t y);
  // The pointer moved to (x, y): true while the press is (now) a drag.
  bool move(int32_t x, int32_t y);
  // The left button came up at (x, y); the gesture ends.
  Release release(int32_t x, int32_t y);
  // Forgets the drag (Esc, the right button): its release does nothing.
  void cancel();

  bool pressed() const { return state_ == State::Pressed || state_ == State::Dragging; }
  bool dragging() const { return state_ == State::Dragging; }
  int32_t pressX() const { return pressX_; }
  int32_t pressY() const { return pressY_; }
  // The rectangle from the press to the pointer, both corner pixels inside
  // (right and bottom are the first column and row outside).
  Rect rect() const;

 private:
  enum class State { Idle, Pressed, Dragging, Cancelled };
  State state_ = State::Idle;
  int32_t pressX_ = 0;
  int32_t pressY_ = 0;
  int32_t x_ = 0;
  int32_t y_ = 0;
};

}  // namespace dcap
