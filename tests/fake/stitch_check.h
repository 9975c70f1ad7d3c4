// Helpers shared by the stitch tests: scrollable windows on the fake
// desktop, and the comparison of a stitched image with the document that
// the window shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "common/image.h"
#include "strata/core/stitcher.h"
#include "tests/fake/fake_desktop.h"

namespace dcap {
namespace fake {

// Adds a top-level window with a scrollable view of `page` to `desktop`.
std::shared_ptr<ScrollView> addScrollWindow(FakeDesktop& desktop, WindowHandle handle,
                                            const Rect& rect, Image page,
                                            std::vector<int32_t> steps);

// The rectangle that the capture grabs for a window.
Rect frameRect(const Rect& windowRect);

// Stitches the window the way the live capture does (frame 0, then a scroll
// step, a tick and a frame, until the stitch finishes or `maxFrames`).
struct StitchRun {
  Image image;
  StitchStats stats;
};
StitchRun stitchWindow(FakeDesktop& desktop, WindowHandle handle,
                       int32_t maxHeight = kMaxImageHeight, int32_t maxFrames = 100000);

// Compares `image` with what a full scroll through the window's document
// must give: document rows [2, height - 2) (the frame inset), columns
// [2, width - 2 - kRightCrop) copied opaque, the rightmost kRightCrop columns
// transparent. Only the first image.height rows are compared when `prefix`
// is set; otherwise the height must match too. Pixels under the view's caret
// and animation may hold any of their states. Returns "" when they agree,
// else what differs.
std::string compareWithDocument(const Image& image, FakeDesktop& desktop, WindowHandle handle,
                                bool prefix = false);

}  // namespace fake
}  // namespace dcap
