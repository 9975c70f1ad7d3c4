#include "tests/fake/stitch_check.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "strata/core/picking.h"

namespace dcap {
namespace fake {

std::shared_ptr<ScrollView> addScrollWindow(FakeDesktop& desktop, WindowHandle handle,
                                            const Rect& rect, Image page,
                                            std::vector<int32_t> steps) {
  auto view = std::make_shared<ScrollView>();
  view->page = std::move(page);
  view->steps = std::move(steps);
  FakeWindow window;
  window.handle = handle;
  window.className = "FakeEditor";
  window.rect = rect;
  window.view = view;
  desktop.root().children.insert(desktop.root().children.begin(), window);
  return view;
}

Rect frameRect(const Rect& r) {
  return Rect{r.left + kFrameInset, r.top + kFrameInset, r.right - kFrameInset,
              r.bottom - kFrameInset};
}

StitchRun stitchWindow(FakeDesktop& desktop, WindowHandle handle, int32_t maxHeight,
                       int32_t maxFrames) {
  const Rect window = desktop.window(handle)->rect;
  const Rect frame = frameRect(window);
  const int32_t x = (window.left + window.right) / 2;
  const int32_t y = (window.top + window.bottom) / 2;
  Stitcher stitcher(frame.width(), frame.height(), maxHeight);
  stitcher.start(desktop.screen(frame));
  for (int32_t i = 1; i < maxFrames; ++i) {
    desktop.scrollStep(handle, x, y);
    desktop.advanceTick();
    if (stitcher.add(desktop.screen(frame)).finished) break;
  }
  StitchRun run;
  run.image = stitcher.finish();
  run.stats = stitcher.stats();
  return run;
}

std::string compareWithDocument(const Image& image, FakeDesktop& desktop, WindowHandle handle,
                                bool prefix) {
  const Image doc = desktop.document(handle);
  const ScrollView& view = *desktop.window(handle)->view;
  const int32_t width = doc.width - 2 * kFrameInset;
  const int32_t copied = width - kRightCrop;
  const int32_t height = doc.height - 2 * kFrameInset;
  std::ostringstream why;
  if (image.width != width) {
    why << "width " << image.width << ", want " << width;
    return why.str();
  }
  if (prefix ? image.height > height : image.height != height) {
    why << "height " << image.height << ", want " << (prefix ? "at most " : "") << height;
  }
  // Caret and animation in image coordinates.
  const int32_t dy = view.headerRows - kFrameInset;
  const Rect caret{view.caretX - kFrameInset, view.caretY + dy, view.caretX - kFrameInset + 2,
                   view.caretY + dy + 18};
  const Rect& a = view.animationRect;
  const Rect animation{a.left - kFrameInset, a.top + dy, a.right - kFrameInset, a.bottom + dy};
  auto masked = [&](int32_t x, int32_t y) {
    auto in = [&](const Rect& r) {
      return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    };
    return (view.caret && in(caret)) || (view.animation && in(animation));
  };
  int32_t badRows = 0;
  int32_t firstBad = -1;
  const int32_t rows = std::min(image.height, height);
  for (int32_t y = 0; y < rows; ++y) {
    const uint8_t* got = image.row(y);
    const uint8_t* want = doc.row(y + kFrameInset) + 4 * kFrameInset;
    bool bad = false;
    if (std::memcmp(got, want, 4 * static_cast<size_t>(copied)) != 0) {
      for (int32_t x = 0; x < copied && !bad; ++x) {
        if (!masked(x, y) && std::memcmp(got + 4 * x, want + 4 * x, 3) != 0) bad = true;
        if (got[4 * x + 3] != 0xFF) bad = true;
      }
    }
    for (int32_t x = copied; x < width && !bad; ++x) {
      if (image.argbAt(x, y) != 0) bad = true;
    }
    if (bad) {
      if (firstBad < 0) firstBad = y;
      ++badRows;
    }
  }
  if (badRows > 0) {
    if (!why.str().empty()) why << "; ";
    why << badRows << " rows differ, the first at row " << firstBad;
  }
  return why.str();
}

}  // namespace fake
}  // namespace dcap
