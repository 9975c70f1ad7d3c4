// Which windows the user can pick, and which of them lies under the pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../common/geometry.h"
#include "capture_host.h"
#include "overlay_canvas.h"

namespace dcap {

// One pickable window in screen coordinates; right and bottom are the first
// column and row outside it, width and height are at least 1.
struct TargetWindow {
  WindowHandle handle = 0;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Inset of the picked window's rectangle on every side, for the highlight,
// the transparent hole and every frame.
constexpr int32_t kFrameInset = 2;

// The hover highlight.
constexpr int32_t kHighlightThickness = 2;
constexpr uint32_t kHighlightBorderColor = 0xFFDA7F69;  // canvas colour: opaque blue

// Tells whether windows of a class may be picked (the platform's rules:
// Windows keeps its shell's surfaces out). An empty filter lets every class
// through.
using ClassFilter = std::function<bool(const std::string& className)>;

// The record for `window`, or none when its rectangle is empty or its class
// is filtered out. Enabled and visible are the caller's concern.
std::optional<TargetWindow> makeTargetWindow(const DesktopWindow& window,
                                             const ClassFilter& pickable = {});

// Appends the pickable windows of the sibling chain `chain` (top of the Z
// order first) and of their subtrees to `list`, in post-order: each window
// after all its accepted descendants. A disabled, invisible or unpickable
// window is skipped with its whole subtree.
void collectWindows(std::vector<TargetWindow>& list, const std::vector<DesktopWindow>& chain,
                    const ClassFilter& pickable = {});

// The candidates of a capture: collectWindows over the chain made of `root`
// alone, so the root's own record comes last.
std::vector<TargetWindow> collectCandidates(const DesktopWindow& root,
                                            const ClassFilter& pickable = {});

// The first candidate whose rectangle contains (x, y), both edges counting:
// a point on column `right` or row `bottom` still hits. Null when none does.
const TargetWindow* candidateAt(const std::vector<TargetWindow>& candidates, int32_t x, int32_t y);

// The rectangle of the window `handle` in the tree under `root`, clipped to
// the screen of size `screen` (from (0, 0)); none when the window is not in
// the tree, it or one of its ancestors is not visible, or nothing of it is on
// the screen (a minimised window on Windows sits far off it).
std::optional<Rect> shownWindowRect(const DesktopWindow& root, WindowHandle handle, Size screen);

// Left, top, width and height equal (the handle is not compared).
bool sameGeometry(const TargetWindow& a, const TargetWindow& b);

// The rectangle that the highlight frames: the window inset by kFrameInset,
// with a left or top edge at or left of/above 0 clamped to 0 first, so that
// side of the frame stays on the overlay.
Rect highlightRect(const TargetWindow& window);

// One mouse move while picking: makes the candidate under (x, y) the target
// and frames it on `canvas`. A point over no candidate, or over a candidate
// with the target's geometry, changes nothing. Returns true when the target
// changed.
bool hoverAt(const std::vector<TargetWindow>& candidates, std::optional<TargetWindow>& target,
             OverlayCanvas& canvas, int32_t x, int32_t y);

}  // namespace dcap
