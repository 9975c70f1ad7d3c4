// Screen geometry shared by every part of the toolkit.
#pragma once

#include <cstdint>

namespace dcap {

// A screen rectangle; right and bottom are the first column and row outside it.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const Rect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
  bool operator!=(const Rect& o) const { return !(*this == o); }
};

struct Size {
  int32_t width = 0;
  int32_t height = 0;
};

}  // namespace dcap
