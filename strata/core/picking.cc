#include "picking.h"

#include <algorithm>
#include <limits>
// GCC 12 warns about std::function members inside <regex> that it cannot
// prove initialised when sanitizers are on; the warning is about the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace dcap {

namespace {

// Cuts `name` after kMaxClassNameChars UTF-8 characters.
std::string clippedClassName(const std::string& name) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if ((byte & 0xC0) != 0x80) {  // not a continuation byte: a new character
      if (chars == kMaxClassNameChars) return name.substr(0, i);
      ++chars;
    }
  }
  return name;
}

int32_t clampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void collectNode(std::vector<TargetWindow>& list, const WindowNode& node) {
  if (!node.enabled || !node.visible) return;
  std::optional<TargetWindow> record = makeTargetWindow(node);
  if (!record) return;
  collectWindows(list, node.children);
  list.push_back(*record);
}

}  // namespace

bool isPickableClass(const std::string& className) {
  static const char* const kRejectedNames[] = {
      "Windows.UI.Core.CoreWindow",
      "EdgeUiInputTopWndClass",
      "ApplicationFrameWindow",
      "VisualStudioGlowWindow",
  };
  static const std::regex kTrayPattern("(Shell_)(.*)(TrayWnd)", std::regex::ECMAScript);
  const std::string name = clippedClassName(className);
  for (const char* rejected : kRejectedNames) {
    if (name == rejected) return false;
  }
  return !std::regex_match(name, kTrayPattern);
}

std::optional<TargetWindow> makeTargetWindow(const WindowNode& window) {
  const int64_t width = int64_t{window.rect.right} - window.rect.left;
  const int64_t height = int64_t{window.rect.bottom} - window.rect.top;
  if (width <= 0 || height <= 0) return std::nullopt;
  // A rectangle wider than int32_t can count is no real window.
  if (width > std::numeric_limits<int32_t>::max() || height > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  if (!isPickableClass(window.className)) return std::nullopt;
  TargetWindow record;
  record.handle = window.handle;
  record.left = window.rect.left;
  record.top = window.rect.top;
  record.right = window.rect.right;
  record.bottom = window.rect.bottom;
  record.width = static_cast<int32_t>(width);
  record.height = static_cast<int32_t>(height);
  return record;
}

void collectWindows(std::vector<TargetWindow>& list, const std::vector<WindowNode>& chain) {
  for (const WindowNode& node : chain) collectNode(list, node);
}

std::vector<TargetWindow> collectCandidates(const WindowNode& root) {
  std::vector<TargetWindow> list;
  collectNode(list, root);
  return list;
}

const TargetWindow* candidateAt(const std::vector<TargetWindow>& candidates, int32_t x, int32_t y) {
  for (const TargetWindow& c : candidates) {
    if (c.left <= x && x <= c.right && c.top <= y && y <= c.bottom) return &c;
  }
  return nullptr;
}

bool sameGeometry(const TargetWindow& a, const TargetWindow& b) {
  return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

Rect highlightRect(const TargetWindow& window) {
  Rect r;
  r.left = clampToInt32((window.left > 0 ? int64_t{window.left} : 0) + kFrameInset);
  r.top = clampToInt32((window.top > 0 ? int64_t{window.top} : 0) + kFrameInset);
  r.right = clampToInt32(int64_t{window.right} - kFrameInset);
  r.bottom = clampToInt32(int64_t{window.bottom} - kFrameInset);
  return r;
}

bool hoverAt(const std::vector<TargetWindow>& candidates, std::optional<TargetWindow>& target,
             OverlayCanvas& canvas, int32_t x, int32_t y) {
  const TargetWindow* hit = candidateAt(candidates, x, y);
  if (hit == nullptr) return false;
  if (target && sameGeometry(*target, *hit)) return false;
  TargetWindow picked = *hit;
  picked.right = picked.left + picked.width;
  picked.bottom = picked.top + picked.height;
  target = picked;

  canvas.clearFrames();
  canvas.addFrame(
      makeFrameShape(kHighlightThickness, kHighlightBorderColor, highlightRect(*hit), 0));
  return true;
}

}  // namespace dcap
