/*
 * Flattens a tree of desktop windows into a list of pickable ones and answers pointer positions
 * from it. The collectors put children ahead of their parent, so candidateAt can take the first
 * hit and prefer the inner window. hoverAt builds on that lookup to keep a target and its
 * highlight in step. shownWindowRect works apart from the list: it searches the tree by handle and
 * ignores the enabled flag and the class filter.
 */
#include "picking.h"

#include <algorithm>
#include <limits>

namespace dcap {

namespace {

int32_t clampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void collectNode(std::vector<TargetWindow>& list, const DesktopWindow& node,
                 const ClassFilter& pickable) {
  if (!node.enabled || !node.visible) return;
  std::optional<TargetWindow> record = makeTargetWindow(node, pickable);
  if (!record) return;
  // The record is tested before the descent but stored after it. For a root holding A (with child
  // B) and C, the list is B, A, C, root, so a point in B finds B although A contains it too.
  collectWindows(list, node.children, pickable);
  list.push_back(*record);
}

const DesktopWindow* findShown(const DesktopWindow& node, WindowHandle handle, int depth) {
  // A hidden node ends the search of its whole branch. The depth limit bounds the recursion; the
  // root is at depth 0.
  if (!node.visible || depth > 256) return nullptr;
  if (node.handle == handle) return &node;
  for (const DesktopWindow& child : node.children) {
    if (const DesktopWindow* found = findShown(child, handle, depth + 1)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<Rect> shownWindowRect(const DesktopWindow& root, WindowHandle handle, Size screen) {
  if (handle == 0) return std::nullopt;
  const DesktopWindow* node = findShown(root, handle, 0);
  if (node == nullptr) return std::nullopt;
  // On a screen 1920 wide, a window spanning -100..500 keeps 0..500, while one at -300..-100 ends
  // with right < left and is rejected below.
  const Rect r{std::max(node->rect.left, 0), std::max(node->rect.top, 0),
               std::min(node->rect.right, screen.width),
               std::min(node->rect.bottom, screen.height)};
  if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
  return r;
}

std::optional<TargetWindow> makeTargetWindow(const DesktopWindow& window,
                                             const ClassFilter& pickable) {
  // Subtracted in 64 bits, since left = -2^31 with right = 2^31 - 1 would overflow int32_t.
  const int64_t width = int64_t{window.rect.right} - window.rect.left;
  const int64_t height = int64_t{window.rect.bottom} - window.rect.top;
  if (width <= 0 || height <= 0) return std::nullopt;
  // A rectangle wider than int32_t can count is no real window.
  if (width > std::numeric_limits<int32_t>::max() || height > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  if (pickable && !pickable(window.className)) return std::nullopt;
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

void collectWindows(std::vector<TargetWindow>& list, const std::vector<DesktopWindow>& chain,
                    const ClassFilter& pickable) {
  for (const DesktopWindow& node : chain) collectNode(list, node, pickable);
}

std::vector<TargetWindow> collectCandidates(const DesktopWindow& root,
                                            const ClassFilter& pickable) {
  std::vector<TargetWindow> list;
  collectNode(list, root, pickable);
  return list;
}

const TargetWindow* candidateAt(const std::vector<TargetWindow>& candidates, int32_t x, int32_t y) {
  for (const TargetWindow& c : candidates) {
    // Where one window ends at right = 100 and another starts at left = 100, x = 100 goes to
    // whichever comes earlier in the list.
    if (c.left <= x && x <= c.right && c.top <= y && y <= c.bottom) return &c;
  }
  return nullptr;
}

bool sameGeometry(const TargetWindow& a, const TargetWindow& b) {
  return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

Rect highlightRect(const TargetWindow& window) {
  Rect r;
  // A left of -8 gives 2 and a left of 50 gives 52. The highlight's border is as thick as the
  // inset, so for a window at 50 its outer edge falls back on 50.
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
  // Returning before any drawing avoids a redraw on each move within one window. The target also
  // keeps its old handle when another candidate has the same geometry.
  if (target && sameGeometry(*target, *hit)) return false;
  TargetWindow picked = *hit;
  picked.right = picked.left + picked.width;
  picked.bottom = picked.top + picked.height;
  target = picked;

  // addFrame only appends, so the previous highlight has to be erased first.
  canvas.clearFrames();
  canvas.addFrame(
      makeFrameShape(kHighlightThickness, kHighlightBorderColor, highlightRect(*hit), 0));
  return true;
}

}  // namespace dcap
