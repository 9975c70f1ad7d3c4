#include "platform/macos/macos_window_list.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace dcap {
namespace macos {

const char kUnknownOwner[] = "((unknown))";

namespace {

bool textIs(const char* text, const char* literal) {
  return text != nullptr && std::strcmp(text, literal) == 0;
}

}  // namespace

int64_t truncateTowardZero(double value) noexcept {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);  // the conversion truncates towards zero
}

int32_t low32(int64_t value) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu));
}

bool isListedWindow(const WindowDescription& d) noexcept {
  if (!d.hasSharingState || d.sharingState == 0) return false;
  if (textIs(d.title, "Dock") && textIs(d.owner, "Dock")) return false;
  if (d.titlesWithheld && d.title == nullptr && textIs(d.owner, "Dock")) return false;
  if (textIs(d.title, "Backstop Menubar")) return false;
  return true;
}

WindowBounds makeWindowBounds(const WindowDescription& d) {
  WindowBounds b(d.owner != nullptr ? d.owner : kUnknownOwner, 0, 0, 0, 0);
  if (d.hasBounds) {
    b.left = truncateTowardZero(d.x);
    b.top = truncateTowardZero(d.y);
    b.width = truncateTowardZero(d.width);
    b.height = truncateTowardZero(d.height);
  }
  return b;
}

bool appendListedWindow(std::vector<WindowBounds>& list, const WindowDescription& d) noexcept {
  if (!isListedWindow(d)) return true;
  try {
    list.push_back(makeWindowBounds(d));
    return true;
  } catch (...) {  // out of memory
    return false;
  }
}

}  // namespace macos
}  // namespace dcap
