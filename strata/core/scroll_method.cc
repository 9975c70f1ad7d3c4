/*
 * Builds the list of scroll inputs to try, without duplicates, and walks it in one direction only.
 */
#include "scroll_method.h"

#include <algorithm>

namespace dcap {

ScrollMethodPlan::ScrollMethodPlan(ScrollMethod requested,
                                   const std::vector<ScrollMethod>& platform) {
  for (const ScrollMethod m : platform) {
    if (m == ScrollMethod::Auto) continue;
    if (requested != ScrollMethod::Auto && m != requested) continue;
    if (std::find(order_.begin(), order_.end(), m) == order_.end()) order_.push_back(m);
  }
}

bool ScrollMethodPlan::next() {
  if (confirmed_ || empty()) return false;
  // Keys allows two probe steps: the first call counts 1 < 2 and keeps it, the second reaches 2
  // and hands over.
  if (++unmoved_ < probeSteps(current())) return true;
  unmoved_ = 0;
  ++index_;
  return !empty();
}

bool ScrollMethodPlan::skip() {
  if (empty()) return false;
  unmoved_ = 0;
  // Left set, this would make next() end the plan at the new method's first unmoved step.
  confirmed_ = false;
  ++index_;
  return !empty();
}

const char* scrollMethodName(ScrollMethod method) {
  switch (method) {
    case ScrollMethod::Auto:
      return "auto";
    case ScrollMethod::Message:
      return "message";
    case ScrollMethod::Wheel:
      return "wheel";
    case ScrollMethod::Keys:
      return "keys";
  }
  return "auto";
}

}  // namespace dcap
