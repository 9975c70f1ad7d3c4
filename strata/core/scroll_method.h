// Which input scrolls the picked window. A window answers some inputs and
// ignores others (a browser ignores scroll-bar messages, a terminal showing
// a full-screen program ignores the wheel), so Auto tries the platform's
// methods in turn: while nothing has moved yet, a step that leaves the
// content where it was hands over to the next method; once a method has
// moved the content it is kept, and a step that does not move is the end.
// The keys get a second step before they hand over: in a text control the
// first Page Down only moves the caret to the bottom of the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture_options.h"

namespace dcap {

class ScrollMethodPlan {
 public:
  // `requested` is Auto or one method; `platform` the host's methods in the
  // order Auto tries them. A requested method the platform lacks leaves the
  // plan empty.
  ScrollMethodPlan(ScrollMethod requested, const std::vector<ScrollMethod>& platform);

  bool empty() const { return index_ >= order_.size(); }
  // The method to send the next step with (Auto when the plan is empty).
  ScrollMethod current() const { return empty() ? ScrollMethod::Auto : order_[index_]; }
  // The method that moved the content, or Auto when none has yet.
  ScrollMethod confirmed() const { return confirmed_ ? current() : ScrollMethod::Auto; }

  // The content moved after a step sent with current(): it stays the method.
  void moved() { confirmed_ = !empty(); }
  // The content did not move after a step. True when a step is to be tried
  // again (current() names the method: the same one for its second step,
  // else the next); false when this is the end.
  bool next();
  // The platform could not send current(): on to the next method. False
  // when there is none.
  bool skip();
  // Steps in a row that may leave the content unmoved before a method hands
  // over, while nothing has moved yet.
  static int32_t probeSteps(ScrollMethod method) { return method == ScrollMethod::Keys ? 2 : 1; }

 private:
  std::vector<ScrollMethod> order_;
  size_t index_ = 0;
  int32_t unmoved_ = 0;  // steps of current() that did not move
  bool confirmed_ = false;
};

// The script name of a method: "auto", "message", "wheel" or "keys".
const char* scrollMethodName(ScrollMethod method);

}  // namespace dcap
