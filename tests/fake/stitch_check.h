// Helpers shared by the stitch tests: scrollable windows on the fake
// desktop, and the comparison of a stitched image with the document that
// the window shows.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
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
  // With a row sink: the most rows the stitcher held at once.
  int64_t peakOpenRows = 0;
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

// --- Generated frame sequences ---------------------------------------------
//
// A window over a document, grabbed after every scroll step, with the
// disturbances that real windows show. Frames are made on demand (a
// sequence of 1000 x 800 frames would not fit in memory at once).

enum class PageKind {
  Text,          // lines of text and figures, no two rows alike (makePage)
  Table,         // text, table rows all alike (60 rows high) from row 1200, text again
                 // in the last 1000 rows
  BlankStretch,  // text with a blank stretch one and a half windows high
  Gradient,      // smooth colour ramps, each row a little off its neighbours (a
                 // gradient background: fits a tolerant comparison at nearby offsets)
  TableToEnd,    // text, table rows all alike (60 rows high) from row 600 to the end
};

struct SequenceCase {
  const char* name = "";
  PageKind page = PageKind::Text;
  int32_t pageRows = 6000;
  std::vector<int32_t> steps;  // rows per scroll step, used in turn
  int32_t header = 0;          // sticky bars, rows
  int32_t footer = 0;
  int32_t frameHeight = 0;  // rows of a frame, bars included; 0: the table's usual height
  // Noise, fresh at every grab: up to `noise` levels on every channel of
  // every pixel, or (sparseNoise) one level in half the pixels.
  int32_t noise = 0;
  bool sparseNoise = false;
  Rect blank{};                     // page coordinates; white
  Rect animation{};                 // page coordinates; its pixels change at every grab
  Rect liveHeader{};                // window coordinates inside the header; changes at every grab
  Rect floating{};                  // window coordinates over the body; stays put
  std::vector<int32_t> tornFrames;  // grabs whose top half lags half a step behind
  std::vector<int32_t> headerGlitches;  // grabs whose header is overdrawn (a heading slides over)
  std::vector<int32_t> footerGlitches;  // grabs whose footer is darkened (a shadow)
};

inline void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class FrameSequence {
 public:
  FrameSequence(const SequenceCase& c, int32_t width, int32_t height);
  // Frames up to and including the first one grabbed after the window
  // reached the end of the document (which shows it again).
  int32_t frameCount() const { return static_cast<int32_t>(positions_.size()); }
  Image frame(int32_t index) const;
  // What the stitch must give: header, page and footer, as wide as a frame.
  const Image& document() const { return document_; }
  // Document areas whose pixels may hold anything the frames showed there.
  const std::vector<Rect>& masks() const { return masks_; }
  // Levels a copied channel may differ from the document.
  int32_t tolerance() const { return case_.sparseNoise ? 1 : case_.noise; }

 private:
  SequenceCase case_;
  int32_t width_;
  int32_t height_;
  Image page_;
  Image document_;
  std::vector<int32_t> positions_;
  std::vector<Rect> masks_;
};

// Row-for-row comparison of a stitched image with a sequence's document, and
// fidelity = 1 - (duplicated + missing + wrong rows) / true rows from an
// alignment of the image's rows with the document's.
struct RowReport {
  int32_t trueRows = 0;
  int32_t imageRows = 0;
  int32_t badRows = 0;  // rows that differ at the same index
  int32_t duplicated = 0;
  int32_t missing = 0;
  int32_t wrong = 0;
  double fidelity = 0;
  std::string why;  // "" when the image is the document row for row
};
RowReport compareRows(const Image& image, const FrameSequence& sequence);

// Runs a Stitcher over the sequence as the live capture would; `streamed`:
// through a row sink that collects the rows it is passed into run.image.
StitchRun stitchSequence(const FrameSequence& sequence, int32_t maxHeight = kMaxImageHeight,
                         bool streamed = false);

// A row sink that appends what it is passed to an image; refuses rows once
// `acceptRows` rows have come (-1: never).
class CollectingSink : public RowSink {
 public:
  explicit CollectingSink(int32_t width, int64_t acceptRows = -1)
      : image(width, 0), acceptRows_(acceptRows) {}
  bool writeRows(const uint8_t* rows, int32_t count) override;
  Image image;
  int32_t calls = 0;

 private:
  int64_t acceptRows_;
};

}  // namespace fake
}  // namespace dcap
