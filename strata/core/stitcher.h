// Stitching the frames of a scrolling capture into one tall image.
//
// Frames arrive in capture order, all of the same size. Between two frames
// the stitcher measures how far the content moved and appends only the rows
// that came into view. Frames of real windows are rarely clean: grabs carry
// pixel noise, animations and clocks change in place, floating buttons stay
// put while the page moves under them, and sticky bars change now and then.
// So nothing here compares pixels exactly:
//
//  * Features: each row is cut into bands of kBandWidth columns (over the
//    copied columns; the rightmost kRightCrop, where scroll bars live, are
//    left out). Per band the stitcher keeps the sum of the pixels' channels
//    and their texture (the sum of differences between neighbours). Two
//    bands match when both figures agree within what kPixelTolerance levels
//    a channel can explain; a band is informative when it has texture.
//  * Sticky bars: the leading rows that match between two frames are a
//    header candidate, the trailing ones a footer candidate; a row matches
//    when all but a sixth of its bands match, so a clock or a badge in a
//    bar does not cut it. Leading rows that also fit the measured move
//    (blank rows under the header) are not counted. The first step sets the
//    estimate; another value replaces it only when kBarConfirmSteps steps in
//    a row show it, so a bar disturbed in one frame (a shadow, a heading
//    sliding over it) does not change how the rest is stitched. Taking a bar
//    too high costs nothing but measured rows; too low would stamp it down
//    the image.
//  * Offsets: every offset from 0 to the body height less kMinOverlapRows is
//    scored coarsely on a sample of informative rows; the best few, 0 and
//    the last step's offset are then scored over the whole overlap: the
//    bands that match against the informative bands that do not. Bands that
//    the previous step found dynamic (changing in place) or fixed (staying
//    put while the content moved) are left out, and so are blocks of
//    16 rows of a band that mostly mismatch (an animation, a video),
//    as long as the blocks kept hold enough of the evidence and no more than
//    a third of the overlap is left out across its whole width (a frame torn
//    while it was painted). An offset is accepted with enough matching bands
//    and at most kMaxBadFraction of the kept ones mismatching. When the last
//    step's offset fits nearly perfectly it is taken without a search.
//    Offsets that score as well as the best (periodic content such as table
//    rows) are near-ties: the one closest to the last step's from below
//    wins (a window scrolls by its usual step, or less at the end of the
//    document); without a last step, or when the winner leaves less than
//    kSmallOverlapRows of overlap and is not the last step's offset, a near-
//    tie is ambiguous and nothing is accepted.
//  * End: an accepted offset of 0 means the content did not move: the end
//    of the document. Noise, animation and live pixels in bars do not keep a
//    capture going. Equal frames are the end too, unless their body is blank.
//  * Blank stretches: when neither frame's overlap holds informative bands
//    the step cannot be measured; the content is taken to have moved by the
//    last step's offset (or the nearest offset within half of it that the
//    frames allow) and the blank rows are kept. Before any step has been
//    measured such a pair of frames counts as not moved. A blank run longer
//    than kMaxBlankFrames frame heights is taken as a blank end of the
//    document: the assumed rows are dropped again and the stitch ends.
//  * No accepted offset (the step was larger than the overlap, the frame was
//    grabbed while the window was still moving, or the content was
//    replaced): no overlap is guessed. The frame is held back; when the next
//    frame fits the last used one, the held frame fitted neither neighbour
//    and is dropped. Otherwise the held frame is appended whole below the
//    header, so nothing is lost. After kMaxUnmatchedSteps such steps in a
//    row the content is taken to be changing in place rather than
//    scrolling, and the stitch ends; steps whose near-ties leave out 0 do
//    not count, since the content moved. A held frame whose overlap could
//    not tell the step (blank, or periodic rows before any step was
//    measured) takes the step that the next frame shows from it when it
//    fits that step too; a window scrolls by its usual step.
//  * Fixed elements: bands over the body that stay where they are while the
//    content moves (a floating button) are noted for the rows they cover in
//    the image; when a later frame shows those rows uncovered, its pixels
//    replace the covered ones.
//  * Composition: frame 0 whole (so the header comes once, from it), then
//    each step's new rows; the image always ends with the newest frame's
//    footer, which the next step cuts off again before it appends, so the
//    footer appears once, at the end.
//  * Only the previous frame (and at most one held frame) is kept; the image
//    grows as frames arrive and is cut at a height limit (kMaxImageHeight by
//    default), which ends the stitch as if the end had been reached.
//  * With a row sink (setRowSink), rows that no later step can change any
//    more are passed on as the stitch goes and dropped from memory: every
//    row above the previous frame's place in the image as it stood
//    kOpenSteps steps ago, and above the start of a blank run (which may
//    still be dropped). What stays in memory is the last few frames' rows,
//    whatever the image's height.
//  * Manual mode (setManual, the user scrolls either way): a frame is
//    measured against the newest frame appended (the tail), forwards and
//    backwards, and failing that against the last frame placed above the
//    tail. Only a frame that moved on from the tail appends rows; one that
//    shows rows already in the image appends nothing; one that fits
//    neither, or lies above the first frame, is dropped. The stitch ends
//    only at the height limit (or a failing sink), never because the
//    content stood still, and every row stays open until finish().
//  * Replaced rows (setReplaceRows; on in manual mode, off otherwise): when
//    a frame placed over rows of the image differs from them (over the
//    body between the sticky bars) only inside one block of rows, a run
//    with no more than kReplaceGapRows equal rows in it and at most half
//    the body high, its rows replace them: a placeholder that became a
//    picture, a list that filled in after it was appended.
//
// In the image the rightmost kRightCrop columns are transparent (all bytes
// 0) and every copied pixel is opaque.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../../common/file_io.h"
#include "../../common/image.h"
#include "../../common/png_stream.h"

namespace dcap {

// Columns at the right edge of every frame that are neither compared nor
// copied; they stay transparent in the image.
constexpr int32_t kRightCrop = 20;

// The smallest frame that can hold a step and an overlap to verify it.
constexpr int32_t kMinFrameWidth = kRightCrop + 1;
constexpr int32_t kMinFrameHeight = 48;

// Height limit of a stitched image, in rows. PNG allows 2^31 - 1; this is
// what common viewers still open (see README). With a row sink the memory
// does not follow it; without one, 1000 columns wide it is 800 MB.
constexpr int32_t kMaxImageHeight = 200000;

// Steps after which the rows of a frame's place in the image are final
// (with a row sink): the sticky bars' estimates settle within
// kBarConfirmSteps steps, and a fixed element's repair reaches only the
// previous frame's rows.
constexpr int32_t kOpenSteps = 4;

// Steps in a row without an accepted offset after which the stitch ends.
constexpr int32_t kMaxUnmatchedSteps = 3;

// Width of the bands that rows are compared in, in pixels.
constexpr int32_t kBandWidth = 32;
// Levels a channel may differ between two grabs of the same content (noise
// of up to half of it in each grab).
constexpr int32_t kPixelTolerance = 4;
// Rows an overlap needs at the least, and the overlap below which a near-tie
// is settled only by the last step's offset.
constexpr int32_t kMinOverlapRows = 16;
constexpr int32_t kSmallOverlapRows = 64;
// Share of the compared informative bands that may mismatch at an accepted
// offset (animation, video or a caret over up to a quarter of the body).
constexpr double kMaxBadFraction = 0.4;
// Steps in a row that must show lower sticky bars before the estimate drops.
constexpr int32_t kBarConfirmSteps = 3;
// A blank run (steps without informative rows) longer than this many frame
// heights ends the stitch.
constexpr int32_t kMaxBlankFrames = 4;
// Equal rows a changed block may hold and still count as one block.
constexpr int32_t kReplaceGapRows = 8;

// True when both pictures have the same size and the same bytes, alpha
// included.
bool framesEqual(const Image& a, const Image& b);

// True when frames of this size can be stitched.
bool frameSizeUsable(int32_t frameWidth, int32_t frameHeight);

enum class StepKind {
  Moved,      // the content moved by `offset` rows; the new rows were appended
  Unmatched,  // no offset accepted; the frame is held back, or appended whole below the header
  Blank,      // nothing informative to measure; moved by the assumed `offset`
  Unchanged,  // the content did not move: the end; nothing appended
  Limit,      // the image reached the height limit and was cut there
  Ignored,    // not started, already finished, or a frame of another size
  // Manual mode: the frame shows rows already in the image (nothing was
  // appended; some may have been replaced), or it was dropped (offset -1).
  Revisited,
};

enum class StitchEnd {
  None,        // still running
  Unchanged,   // the content stopped moving
  Limit,       // the height limit was reached
  Replaced,    // kMaxUnmatchedSteps steps in a row had no accepted offset
  Blank,       // a blank run longer than a document plausibly holds
  SinkFailed,  // the row sink refused rows
};

struct StepResult {
  StepKind kind = StepKind::Ignored;
  int32_t offset = 0;     // rows moved (Moved, and Limit when the step had moved)
  bool finished = false;  // the stitch is complete: take finish()
};

struct StitchStats {
  int32_t framesSeen = 0;        // frames taken by start and add (of the right size)
  int32_t framesUsed = 0;        // frames that added rows to the image
  int32_t unmatchedSteps = 0;    // frames appended whole for want of an accepted offset
  int32_t droppedFrames = 0;     // held frames that fitted neither neighbour
  int32_t blankSteps = 0;        // steps taken to move by an assumed offset
  std::vector<int32_t> offsets;  // the offset of every step that moved
  int32_t headerRows = -1;       // sticky bar estimates; -1 before the first step
  int32_t footerRows = -1;
  int32_t replacedRows = 0;  // rows of the image replaced by a later frame
  int32_t revisits = 0;      // manual mode: frames placed over rows already in the image
  StitchEnd end = StitchEnd::None;
};

// Per band of every row of a frame: the sum of the channels R + G + B, the
// texture (sum of |difference| of neighbouring pixels' channel sums) and
// whether the band is informative. Bands cover the first `columns` columns.
struct FrameFeatures {
  int32_t rows = 0;
  int32_t bands = 0;
  std::vector<int32_t> bandStart;     // bands + 1 column bounds
  std::vector<int32_t> sumTolerance;  // per band, what noise can move the figures by
  std::vector<int32_t> textureTolerance;
  std::vector<int32_t> sum;      // rows x bands
  std::vector<int32_t> texture;  // rows x bands
  std::vector<uint8_t> informative;
  std::vector<uint8_t> rowInformative;  // any band of the row informative
  // The same for pairs of neighbouring bands, for a first coarse pass.
  int32_t coarseBands = 0;
  std::vector<int32_t> coarseSum;
  std::vector<int32_t> coarseTexture;
  std::vector<uint8_t> coarseInformative;
  std::vector<int32_t> coarseSumTolerance;  // per coarse band
  std::vector<int32_t> coarseTextureTolerance;
};
void computeFrameFeatures(const Image& frame, int32_t columns, FrameFeatures& out);

// One line of counters, e.g. "5 of 6 frames used, offsets 48x3 17, 0 unmatched,
// header 60, footer 40, ended: content stopped moving"; dropped frames and
// blank steps are named when there were any.
std::string describeStitch(const StitchStats& stats);

// Encodes `image` as an 8-bit RGBA PNG and writes it to `path` atomically.
bool saveStitchedImage(const Image& image, const NativePath& path, std::string* error = nullptr);

class Stitcher {
 public:
  // `rightCrop` columns at the frames' right edge are neither compared nor
  // copied (kRightCrop by default; 0 keeps every column).
  Stitcher(int32_t frameWidth, int32_t frameHeight, int32_t maxHeight = kMaxImageHeight,
           int32_t rightCrop = kRightCrop);
  Stitcher(const Stitcher&) = delete;
  Stitcher& operator=(const Stitcher&) = delete;

  // Takes frame 0, the top of the image. False (and nothing changes) when
  // the stitcher has started already, the frame has another size or the
  // size is not usable.
  bool start(Image frame0);

  // Takes the next frame. Only the newest frame is kept.
  StepResult add(Image frame);

  // Takes a fresh grab of the step whose frame add() held back (Unmatched):
  // when it fits the last used frame it is stitched in the held frame's
  // place, otherwise it is held instead. Ignored without a held frame.
  StepResult retake(Image frame);

  // The stitched image; afterwards the stitcher is finished and empty.
  // Empty when start never succeeded. With a row sink the image's rows have
  // all gone to the sink by then (unless it failed) and it is empty too.
  Image finish();

  // Passes final rows to `sink` from now on (set before start; the sink
  // must outlive the stitcher). A sink that refuses rows ends the stitch
  // (StitchEnd::SinkFailed) and gets nothing more.
  void setRowSink(RowSink* sink) { sink_ = sink; }
  bool sinkFailed() const { return sinkFailed_; }

  // Manual mode (see above); set before start. Turns replaced rows on.
  void setManual(bool manual) {
    manual_ = manual;
    replaceRows_ = manual;
  }
  bool manual() const { return manual_; }
  // Replaced rows (see above); set before start.
  void setReplaceRows(bool on) { replaceRows_ = on; }
  // Rows passed to the sink so far.
  int64_t rowsPassedOn() const { return passedOn_; }

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  // Rows of the image so far, those passed on to a row sink included.
  int32_t imageHeight() const { return static_cast<int32_t>(passedOn_ + image_.height); }
  int32_t frameWidth() const { return frameWidth_; }
  int32_t frameHeight() const { return frameHeight_; }
  const StitchStats& stats() const { return stats_; }

 private:
  struct Score {
    int32_t good = 0;      // matching informative bands
    int32_t bad = 0;       // mismatching bands
    int32_t excluded = 0;  // bands of blocks left out as not following the scroll
    int32_t rows = 0;      // rows compared
    int32_t wideRows = 0;  // of them, rows whose blocks were left out across the width
  };
  enum class MatchKind { None, Moved, Blank };
  struct Match {
    MatchKind kind = MatchKind::None;
    int32_t offset = 0;
    // None: offsets other than 0 fitted as well as each other (periodic
    // content), so the content moved by one that could not be told.
    bool ambiguous = false;
  };
  struct Bars {
    int32_t leading = 0;  // rows that matched at the top and bottom
    int32_t trailing = 0;
    int32_t header = 0;  // estimates used for this step
    int32_t footer = 0;
  };

  bool fits(const Image& frame) const;
  StepResult addStep(Image& frame);
  StepResult step(Image& frame, const Bars& bars, const Match& match);
  bool commitHeld();
  // The step that the current frame shows from the held one, when the held
  // frame fits it from the last used frame too (offset 0 otherwise), and the
  // body it was measured over.
  struct HeldStep {
    int32_t offset = 0;
    int32_t top = 0;
    int32_t end = 0;
  };
  HeldStep heldStep();
  // Appends the held frame as moved by that step from the last used one.
  bool moveHeld(const HeldStep& h);
  // Whether rows [top, end) of `cur` fit a move by d rows: an accepted
  // score, or nothing informative that contradicts it.
  bool fitsAt(const FrameFeatures& prev, const FrameFeatures& cur, int32_t d, int32_t top,
              int32_t end) const;
  bool blankAt(const FrameFeatures& prev, const FrameFeatures& cur, int32_t d, int32_t top,
               int32_t end) const;
  // True when the body of a frame (between the bar estimates) holds no
  // informative band.
  bool blankBody(const FrameFeatures& f) const;
  bool rowsMatch(const FrameFeatures& a, int32_t ra, const FrameFeatures& b, int32_t rb) const;
  Bars bars(const FrameFeatures& prev, const FrameFeatures& cur) const;
  Score coarseScore(const FrameFeatures& prev, const FrameFeatures& cur, int32_t d,
                    int32_t end) const;
  Score score(const FrameFeatures& prev, const FrameFeatures& cur, int32_t d, int32_t top,
              int32_t end, int32_t rowStep,
              int32_t maxBad = std::numeric_limits<int32_t>::max()) const;
  bool acceptable(const Score& s, int32_t d) const;
  // Best offset of the body rows [top, end) of `cur` against `prev`.
  // The one offset (0 included) at which every row of the overlap has
  // exactly the figures of its counterpart, or -1 (none, several, or too
  // little to tell).
  int32_t exactOffset(const FrameFeatures& prev, const FrameFeatures& cur, int32_t top, int32_t end,
                      int32_t maxOffset) const;
  Match measure(const FrameFeatures& prev, const FrameFeatures& cur, int32_t top, int32_t end);
  // measure over the body between the bars, or, when that fits nothing,
  // between the bars cut to their rows that are identical in place.
  Match measureStep(const FrameFeatures& prev, const FrameFeatures& cur, const Bars& b,
                    int32_t* usedTop = nullptr, int32_t* usedEnd = nullptr);
  // The bars cut to the rows from the frame's edge that are identical in
  // place (at most `top` rows; from `end` down).
  int32_t identicalBarTop(const FrameFeatures& prev, const FrameFeatures& cur, int32_t top) const;
  int32_t identicalBarEnd(const FrameFeatures& prev, const FrameFeatures& cur, int32_t end) const;
  void updateBars(const Bars& b);
  // Notes dynamic and fixed bands of `cur` after a move of d rows.
  void noteMasks(const FrameFeatures& prev, const FrameFeatures& cur, int32_t d, int32_t top,
                 int32_t end);
  // Appends rows [from, to) of `frame`; false when the limit cut them.
  bool appendRows(const Image& frame, int32_t from, int32_t to);
  void truncate(int32_t rows);
  // Appends `frame` whole below the header as the new previous frame.
  bool appendWhole(Image& frame, FrameFeatures& features);
  // Appends the rows of a move by d rows of `frame` over previous_.
  bool appendMoved(Image& frame, FrameFeatures& features, int32_t d, int32_t header,
                   int32_t footer);
  void repairCovered(const Image& frame, int32_t d);
  StepResult end(StepKind kind, StitchEnd why, int32_t offset);
  StepResult addManual(Image& frame);
  // Image row of `frame` (against `ref`, whose row 0 is image row refBase)
  // measured with the bar estimates, either way; false when neither fits.
  bool place(const FrameFeatures& ref, int64_t refBase, const FrameFeatures& cur, int64_t& at);
  // Replaces the image's rows under `frame`, placed at image row `at`, when
  // they differ only inside one block; the rows replaced.
  int32_t replaceChanged(const Image& frame, int64_t at);
  int64_t height() const { return passedOn_ + image_.height; }
  // Passes rows [passedOn_, upTo) to the sink and drops them.
  void passOn(int64_t upTo);
  // Passes on what the steps so far have made final.
  void passOnFinal();

  const int32_t frameWidth_;
  const int32_t frameHeight_;
  const int32_t copyWidth_;
  const int32_t maxHeight_;

  bool started_ = false;
  bool finished_ = false;
  Image image_;
  Image previous_;
  FrameFeatures previousFeatures_;
  FrameFeatures currentFeatures_;
  bool heldFrame_ = false;  // a frame without an accepted offset, held back
  Image held_;
  FrameFeatures heldFeatures_;
  Bars heldBars_;            // the bars the held frame's step showed
  int32_t headerRows_ = -1;  // sticky bar estimates
  int32_t footerRows_ = -1;
  // Steps in a row that showed other bars than the estimates, and the value
  // that would replace them.
  int32_t headerChangeSteps_ = 0;
  int32_t headerChangeValue_ = 0;
  int32_t footerChangeSteps_ = 0;
  int32_t footerChangeValue_ = 0;
  // The image ends with rows [frameHeight - tailRows, frameHeight) of
  // previous_, whose row 0 is image row frameBase_.
  int32_t tailRows_ = 0;
  int64_t frameBase_ = 0;
  int32_t predicted_ = 0;  // offset of the last step that moved
  int32_t unmatchedRun_ = 0;
  int32_t blankRunRows_ = 0;
  int32_t blankRunStart_ = 0;  // image height before the blank run
  StitchStats stats_;

  bool manual_ = false;
  bool replaceRows_ = false;
  // Manual mode: the last frame placed above the tail, and its image row.
  bool haveView_ = false;
  FrameFeatures viewFeatures_;
  int64_t viewBase_ = 0;
  std::vector<uint8_t> noMask_;

  // The row sink; image_ then holds the image's rows from passedOn_ on.
  RowSink* sink_ = nullptr;
  bool sinkFailed_ = false;
  int64_t passedOn_ = 0;
  std::vector<int64_t> recentBases_;  // frameBase_ after each of the last steps

  // Per band-row of previous_: 1 dynamic (changed in place), 2 fixed (stayed
  // put while the content moved); and whether the image's pixels for it
  // show something that did not follow the scroll (to be replaced when a
  // later frame shows the place uncovered).
  std::vector<uint8_t> mask_;
  bool masksKnown_ = false;  // mask_ comes from a measured step
  std::vector<uint8_t> covered_;
  // Scratch space, kept to avoid allocations per frame.
  std::vector<uint8_t> nextMask_;
  std::vector<uint8_t> nextCovered_;
  std::vector<uint8_t> savedMask_;
  std::vector<int32_t> sampleRows_;
  std::vector<std::pair<double, int32_t>> ranked_;
  mutable std::vector<int32_t> goodPerBand_;
  mutable std::vector<int32_t> badPerBand_;
};

}  // namespace dcap
