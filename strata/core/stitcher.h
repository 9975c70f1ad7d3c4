// Stitching the frames of a scrolling capture into one tall image.
//
// Frames arrive in capture order, all of the same size. Between two frames
// the stitcher measures how far the content moved and appends only the rows
// that came into view:
//
//  * Row signatures: one 64-bit hash per row over the columns that are
//    copied (all but the rightmost kRightCrop, where scroll bars live), and
//    whether the row is informative (not one flat colour).
//  * Sticky bars: the rows equal at the top of two consecutive frames are
//    taken as a header, those equal at the bottom as a footer; the estimate
//    is the running minimum over the steps so far. When header and footer
//    together cover more than three quarters of the frame (a step that
//    barely changed anything, a caret blinking in a still page), neither is
//    trusted beyond a quarter of the frame.
//  * Offsets: informative rows of the new frame vote, through equal
//    signatures in the previous frame, for the offsets that would explain
//    them. The best few, the offset of the last step and 0 are verified over
//    the whole overlap of the two frames' bodies, with a tolerance of
//    mismatching rows (a blinking caret, a small animation). Of the verified
//    ones the one with fewest mismatches wins; near-ties (periodic content
//    such as table rows) go to the offset closest to the last step's from
//    below (a window scrolls by its usual step, or less at the end of the
//    document), else to the smallest above it.
//  * End: a verified offset of 0 means the content did not move: the end of
//    the document. Equal frames are one case of it; a blinking caret does
//    not keep a capture going.
//  * No verified offset (the step was larger than the overlap, or the
//    content was replaced): no overlap is guessed. The new frame is appended
//    whole below the header, so nothing is lost. After kMaxUnmatchedSteps
//    such steps in a row the content is taken to be changing in place rather
//    than scrolling, and the stitch ends.
//  * Composition: frame 0 whole (so the header comes once, from it), then
//    each step's new rows; the image always ends with the newest frame's
//    footer, which the next step cuts off again before it appends, so the
//    footer appears once, at the end.
//  * Only the previous frame is kept; the image grows as frames arrive and
//    is cut at a height limit (kMaxImageHeight by default), which ends the
//    stitch as if the end of the document had been reached.
//
// In the image the rightmost kRightCrop columns are transparent (all bytes
// 0) and every copied pixel is opaque.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../../common/file_io.h"
#include "../../common/image.h"

namespace dcap {

// Columns at the right edge of every frame that are neither compared nor
// copied; they stay transparent in the image.
constexpr int32_t kRightCrop = 20;

// The smallest frame that can hold a step and an overlap to verify it.
constexpr int32_t kMinFrameWidth = kRightCrop + 1;
constexpr int32_t kMinFrameHeight = 48;

// Height limit of a stitched image, in rows (1000 columns wide this is
// 128 MB of pixels).
constexpr int32_t kMaxImageHeight = 32000;

// Steps in a row without a verified offset after which the stitch ends.
constexpr int32_t kMaxUnmatchedSteps = 3;

// True when both pictures have the same size and the same bytes, alpha
// included.
bool framesEqual(const Image& a, const Image& b);

// True when frames of this size can be stitched.
bool frameSizeUsable(int32_t frameWidth, int32_t frameHeight);

enum class StepKind {
  Moved,      // the content moved by `offset` rows; the new rows were appended
  Unmatched,  // no offset verified; the frame was appended whole below the header
  Unchanged,  // the content did not move: the end; nothing appended
  Limit,      // the image reached the height limit and was cut there
  Ignored,    // not started, already finished, or a frame of another size
};

enum class StitchEnd {
  None,       // still running
  Unchanged,  // the content stopped moving
  Limit,      // the height limit was reached
  Replaced,   // kMaxUnmatchedSteps steps in a row had no verified offset
};

struct StepResult {
  StepKind kind = StepKind::Ignored;
  int32_t offset = 0;     // rows moved (Moved, and Limit when the step had moved)
  bool finished = false;  // the stitch is complete: take finish()
};

struct StitchStats {
  int32_t framesSeen = 0;        // frames taken by start and add (of the right size)
  int32_t framesUsed = 0;        // frames that added rows to the image
  int32_t unmatchedSteps = 0;    // steps without a verified offset
  std::vector<int32_t> offsets;  // the offset of every step that moved
  int32_t headerRows = -1;       // sticky bar estimates; -1 before the first step
  int32_t footerRows = -1;
  StitchEnd end = StitchEnd::None;
};

// Per-row signatures of a frame over its first `columns` columns.
struct RowSignatures {
  std::vector<uint64_t> hash;
  std::vector<uint8_t> informative;  // 1 when the row is not one flat colour
};
void computeRowSignatures(const Image& frame, int32_t columns, RowSignatures& out);

// One line of counters, e.g. "5 of 6 frames used, offsets 48x3 17, 0 unmatched,
// header 60, footer 40, ended: content stopped moving".
std::string describeStitch(const StitchStats& stats);

// Encodes `image` as an 8-bit RGBA PNG and writes it to `path` atomically.
bool saveStitchedImage(const Image& image, const NativePath& path, std::string* error = nullptr);

class Stitcher {
 public:
  Stitcher(int32_t frameWidth, int32_t frameHeight, int32_t maxHeight = kMaxImageHeight);
  Stitcher(const Stitcher&) = delete;
  Stitcher& operator=(const Stitcher&) = delete;

  // Takes frame 0, the top of the image. False (and nothing changes) when
  // the stitcher has started already, the frame has another size or the
  // size is not usable.
  bool start(Image frame0);

  // Takes the next frame. Only the newest frame is kept.
  StepResult add(Image frame);

  // The stitched image; afterwards the stitcher is finished and empty.
  // Empty when start never succeeded.
  Image finish();

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  int32_t imageHeight() const { return image_.height; }
  int32_t frameWidth() const { return frameWidth_; }
  int32_t frameHeight() const { return frameHeight_; }
  const StitchStats& stats() const { return stats_; }

 private:
  struct Match {
    bool found = false;
    int32_t offset = 0;
  };

  bool fits(const Image& frame) const;
  // Best verified offset of the body rows [bodyTop, bodyEnd) of the new
  // frame against the previous one.
  Match measure(int32_t bodyTop, int32_t bodyEnd);
  // Mismatching rows at offset d, or -1 when d does not verify.
  int32_t verify(int32_t d, int32_t bodyTop, int32_t bodyEnd) const;
  // Appends rows [from, to) of `frame`; false when the limit cut them.
  bool appendRows(const Image& frame, int32_t from, int32_t to);
  void truncate(int32_t rows);
  StepResult end(StepKind kind, StitchEnd why, int32_t offset);

  const int32_t frameWidth_;
  const int32_t frameHeight_;
  const int32_t copyWidth_;
  const int32_t maxHeight_;

  bool started_ = false;
  bool finished_ = false;
  Image image_;
  Image previous_;
  RowSignatures previousRows_;
  RowSignatures currentRows_;
  int32_t headerRun_ = -1;  // running minima of the leading and trailing equal rows
  int32_t footerRun_ = -1;
  int32_t tailRows_ =
      0;  // the image ends with rows [frameHeight - tailRows, frameHeight) of previous_
  int32_t predicted_ = 0;  // offset of the last step that moved
  int32_t unmatchedRun_ = 0;
  StitchStats stats_;

  // Scratch space, kept to avoid allocations per frame.
  std::vector<std::pair<uint64_t, int32_t>> sortedRows_;
  std::vector<int32_t> votes_;
};

}  // namespace dcap
