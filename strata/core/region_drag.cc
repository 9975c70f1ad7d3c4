/*
 * Sorts a button press into a click or a drag with a small state machine: press starts it, move
 * may promote it to a drag, and release reports the result and returns to Idle.
 */
#include "region_drag.h"

#include <algorithm>
#include <cstdlib>

namespace dcap {

void RegionDrag::press(int32_t x, int32_t y) {
  state_ = State::Pressed;
  pressX_ = x_ = x;
  pressY_ = y_ = y;
}

bool RegionDrag::move(int32_t x, int32_t y) {
  if (!pressed()) return false;
  x_ = x;
  y_ = y;
  if (state_ == State::Pressed && (std::abs(int64_t{x} - pressX_) > kDragThreshold ||
                                   std::abs(int64_t{y} - pressY_) > kDragThreshold)) {
    // Moving back near the press does not undo this.
    state_ = State::Dragging;
  }
  return state_ == State::Dragging;
}

RegionDrag::Release RegionDrag::release(int32_t x, int32_t y) {
  const State was = state_;
  // The release point counts as a last move, so a jump without move events still becomes a drag.
  if (pressed()) move(x, y);
  const bool dragged = state_ == State::Dragging;
  state_ = State::Idle;
  if (was == State::Idle || was == State::Cancelled) return Release::None;
  return dragged ? Release::Region : Release::Click;
}

void RegionDrag::cancel() {
  if (pressed()) state_ = State::Cancelled;
}

Rect RegionDrag::rect() const {
  // Dragging from 30 back to 10 gives 10..31, which keeps pixel 30 inside.
  return Rect{std::min(pressX_, x_), std::min(pressY_, y_), std::max(pressX_, x_) + 1,
              std::max(pressY_, y_) + 1};
}

}  // namespace dcap
