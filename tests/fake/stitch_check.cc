/*
 * Drives a Stitcher over scenes whose right answer is known and reports where the result departs
 * from it. One route scrolls a window on the fake desktop and grabs its frame after each step; the
 * result is checked against that window's document. The other builds a page, its document and a
 * list of scroll positions up front, renders frames from them by index with the requested
 * disturbances, and compares the stitched rows with the document. Areas that change between grabs
 * are masked in both comparisons. Pixel content comes from a hash of coordinates and salts, so a
 * failing case repeats exactly.
 */
#include "tests/fake/stitch_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "strata/core/picking.h"

namespace dcap {
namespace fake {

// The window stored in the desktop is a copy, but it shares the view with the returned pointer, so
// a test can change the view later and the desktop sees it. The window goes to the front of the
// root's children.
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

// The handle must name a window that exists, since the lookup result is dereferenced at once. The
// rectangle is read once, so the window must not move or resize during the run.
StitchRun stitchWindow(FakeDesktop& desktop, WindowHandle handle, int32_t maxHeight,
                       int32_t maxFrames) {
  const Rect window = desktop.window(handle)->rect;
  const Rect frame = frameRect(window);
  const int32_t x = (window.left + window.right) / 2;
  const int32_t y = (window.top + window.bottom) / 2;
  Stitcher stitcher(frame.width(), frame.height(), maxHeight);
  stitcher.start(desktop.screen(frame));
  // Frame 0 went to start(), so the count begins at 1 and maxFrames includes that first frame:
  // with maxFrames 1 nothing is scrolled.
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
  // A wrong width ends the comparison here, because the column ranges below would not fit the
  // image. A wrong height is only noted, and the rows that both pictures have are still compared.
  if (image.width != width) {
    why << "width " << image.width << ", want " << width;
    return why.str();
  }
  if (prefix ? image.height > height : image.height != height) {
    why << "height " << image.height << ", want " << (prefix ? "at most " : "") << height;
  }
  // Caret and animation in image coordinates.
  const int32_t dy = view.headerRows - kFrameInset;
  // Caret rows count from the top of the page, so adding the header gives the document row and
  // taking off the inset gives the image row. With 40 header rows and an inset of 2, caretY 100
  // lands on image row 138.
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
    // The whole-row comparison is a shortcut for the usual case of equal rows. Only a row that
    // differs somewhere is walked pixel by pixel to see whether masks excuse it.
    if (std::memcmp(got, want, 4 * static_cast<size_t>(copied)) != 0) {
      for (int32_t x = 0; x < copied && !bad; ++x) {
        if (!masked(x, y) && std::memcmp(got + 4 * x, want + 4 * x, 3) != 0) bad = true;
        // Alpha is checked outside the mask test: a caret or animation pixel may have any colour
        // but must still be opaque.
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

// --- Generated frame sequences ---------------------------------------------

namespace {

// Neighbouring inputs give unrelated outputs, which lets callers hash plain coordinates or a
// counter. The arithmetic is unsigned and wraps by design.
uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The row is shifted above the column, so the two do not overlap for columns from 0 to 2^20 - 1.
// Going through uint32_t first keeps a negative row from spreading its sign over the upper bits.
uint32_t pattern(int32_t x, int32_t y, uint64_t salt) {
  return static_cast<uint32_t>(splitmix(salt * 0x100000001B3ull ^
                                        (static_cast<uint64_t>(static_cast<uint32_t>(y)) << 20) ^
                                        static_cast<uint32_t>(x)));
}

// Bars with text-like marks; `salt` tells the header from the footer.
uint32_t barPixel(int32_t x, int32_t y, uint64_t salt) {
  const uint32_t base = salt == 1 ? 0xFF203A60u : 0xFF3A2060u;
  // The first 3 rows of every 12 and the left 12 columns stay plain, like line gaps and a margin.
  // About a quarter of the other pixels become marks.
  if (y % 12 < 3 || x < 12) return base;
  return (pattern(x, y, salt) & 3) == 0 ? 0xFFF0F0F0u : base;
}

// A textured block whose look is set by `salt`.
uint32_t blockPixel(int32_t x, int32_t y, uint64_t salt) {
  return 0xFF000000u | (pattern(x, y, salt + 1000) & 0x00FFFFFFu);
}

// 0xAARRGGBB as the bytes R, G, B, A.
void storeArgb(uint8_t* p, uint32_t argb) {
  p[0] = static_cast<uint8_t>(argb >> 16);
  p[1] = static_cast<uint8_t>(argb >> 8);
  p[2] = static_cast<uint8_t>(argb);
  p[3] = static_cast<uint8_t>(argb >> 24);
}

bool inside(const Rect& r, int32_t x, int32_t y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

bool contains(const std::vector<int32_t>& v, int32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

FrameSequence::FrameSequence(const SequenceCase& c, int32_t width, int32_t height)
    : case_(c), width_(width), height_(height) {
  if (c.page == PageKind::Table) {
    // Table rows from row 1200 to 1000 rows before the end.
    page_ = makeTablePage(width, c.pageRows, 1200, 60, 21);
    const Image text = makePage(width, c.pageRows, 23);
    // The last 1000 rows are overwritten with text. A page shorter than that gives tail 0 and
    // becomes text throughout, instead of starting the copy at a negative row.
    const int32_t tail = std::max(c.pageRows - 1000, 0);
    std::memcpy(page_.row(tail), text.row(tail), text.stride() * (c.pageRows - tail));
  } else if (c.page == PageKind::TableToEnd) {
    page_ = makeTablePage(width, c.pageRows, 600, 60, 21);
  } else if (c.page == PageKind::Gradient) {
    page_ = Image(width, c.pageRows);
    for (int32_t r = 0; r < c.pageRows; ++r) {
      for (int32_t x = 0; x < width; ++x) {
        uint8_t* p = page_.row(r) + 4 * static_cast<size_t>(x);
        // Red counts rows modulo 256 and the upper half of green counts the wraps, so rows stay
        // distinct for 4096 rows. Row 300 has red 44 and 1 in green's upper four bits.
        p[0] = static_cast<uint8_t>(r);
        p[1] = static_cast<uint8_t>((((r >> 8) & 15) << 4) | ((x >> 4) & 15));
        p[2] = static_cast<uint8_t>(3 * x + 5 * r);
        p[3] = 255;
      }
    }
  } else {
    page_ = makePage(width, c.pageRows, 17);
  }
  const int32_t body = height - c.header - c.footer;
  if (c.page == PageKind::BlankStretch) {
    // The stretch is taller than the scrolling body, so a grab inside it can show nothing but
    // white. A body of 600 rows blanks page rows 2000 to 2899.
    fillImage(page_, Rect{0, 2000, width, 2000 + body * 3 / 2}, 0xFFFFFFFFu);
  }
  if (c.blank.height() > 0) fillImage(page_, c.blank, 0xFFFFFFFFu);
  document_ = Image(width, c.header + c.pageRows + c.footer);
  for (int32_t y = 0; y < c.header; ++y) {
    for (int32_t x = 0; x < width; ++x) putPixel(document_, x, y, barPixel(x, y, 1));
  }
  // The page is copied only after all blanking, so frames and document agree. One block copy is
  // enough because both pictures have the same width and so the same row size.
  std::memcpy(document_.row(c.header), page_.pixels.data(), page_.pixels.size());
  for (int32_t y = 0; y < c.footer; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      putPixel(document_, x, c.header + c.pageRows + y, barPixel(x, y, 2));
    }
  }
  // The page must be at least as high as the body, otherwise this is negative and the positions
  // would point before the page.
  const int32_t maxPosition = c.pageRows - body;
  positions_.push_back(0);
  // Runs until the last two positions are both the end, so the final view is grabbed twice. With
  // 1000 page rows, a body of 600 and steps of 150 the positions are 0, 150, 300, 400, 400. A zero
  // step, or no steps at all, repeats the current position once and ends the sequence, like a
  // window that stops scrolling.
  for (size_t i = 0; positions_.back() < maxPosition || positions_.size() < 2 ||
                     positions_[positions_.size() - 2] < maxPosition;
       ++i) {
    const int32_t step = c.steps.empty() ? 0 : c.steps[i % c.steps.size()];
    positions_.push_back(std::min(positions_.back() + step, maxPosition));
    if (step == 0) break;
  }
  // Header rows have the same numbers in the window and in the document, so this rectangle needs
  // no shift. The animation is in page rows and moves down by the header.
  if (c.liveHeader.width() > 0) masks_.push_back(c.liveHeader);
  if (c.animation.width() > 0) {
    const Rect& a = c.animation;
    masks_.push_back(Rect{a.left, a.top + c.header, a.right, a.bottom + c.header});
  }
  if (c.floating.width() > 0) {
    // Rows that no frame shows uncovered by the floating element.
    const Rect& f = c.floating;
    // At position p, window row y shows document row p + y: the header taken off to reach the page
    // row is added back for the document. A row counts as shown once any frame has it outside the
    // floating element's rows.
    std::vector<uint8_t> shown(static_cast<size_t>(document_.height), 0);
    for (int32_t p : positions_) {
      for (int32_t y = c.header; y < height - c.footer; ++y) {
        if (y < f.top || y >= f.bottom) shown[static_cast<size_t>(p + y)] = 1;
      }
    }
    for (int32_t y = 0; y < document_.height; ++y) {
      if (!shown[static_cast<size_t>(y)]) masks_.push_back(Rect{f.left, y, f.right, y + 1});
    }
  }
}

// The index must lie in [0, frameCount()). The picture depends on nothing but the case and the
// index, so asking twice gives the same frame, noise included.
Image FrameSequence::frame(int32_t index) const {
  const SequenceCase& c = case_;
  Image out(width_, height_);
  const int32_t position = positions_[static_cast<size_t>(index)];
  // Half a step behind: going from 300 to 400 the lagging half shows position 350. Frame 0 has no
  // earlier position and cannot lag.
  const int32_t lagging =
      index > 0 ? position - (position - positions_[static_cast<size_t>(index) - 1]) / 2 : position;
  const bool torn = contains(c.tornFrames, index);
  const bool headerGlitch = contains(c.headerGlitches, index);
  const bool footerGlitch = contains(c.footerGlitches, index);
  const int32_t body = height_ - c.header - c.footer;
  const int32_t maxPosition = c.pageRows - body;
  // The thumb's share of the bar is the body's share of the page, at least 16 rows. A body of 600
  // over 6000 rows gives a thumb of 60, whose top reaches 540 at the last position and so ends
  // flush with the bar.
  const int32_t thumbRows = std::max(16, body * body / std::max(c.pageRows, 1));
  const int32_t thumbTop = maxPosition > 0 ? (body - thumbRows) * position / maxPosition : 0;
  for (int32_t y = 0; y < height_; ++y) {
    uint8_t* row = out.row(y);
    if (y < c.header) {
      for (int32_t x = 0; x < width_; ++x) {
        uint32_t px = barPixel(x, y, 1);
        if (inside(c.liveHeader, x, y)) px = blockPixel(x, y, 7000 + index);
        // Applied after the live area, so the glitch hides it in the lower half of the header.
        if (headerGlitch && y >= c.header / 2) {
          px = (pattern(x, y, 99) & 7) == 0 ? 0xFF101010u : 0xFFE8E0D0u;
        }
        storeArgb(row + 4 * x, px);
      }
    } else if (y >= height_ - c.footer) {
      for (int32_t x = 0; x < width_; ++x) {
        uint32_t px = barPixel(x, y - (height_ - c.footer), 2);
        // Subtracts only bits that are set in the pixel, so no channel can borrow from the next:
        // 0xF0 loses 0x30 and becomes 0xC0. Alpha is outside the mask.
        if (footerGlitch) px -= 0x003C3C3Cu & px;  // darker where it can be
        storeArgb(row + 4 * x, px);
      }
    } else {
      // The tear is at half the full window height, header included, so only body rows above that
      // line lag.
      const int32_t pageRow = (torn && y < height_ / 2 ? lagging : position) + y - c.header;
      std::memcpy(row, page_.row(pageRow), out.stride());
      for (int32_t x = 0; x < width_; ++x) {
        // The animation is tested by page row and scrolls with the text, while the floating block
        // is tested by window row and stays put. The order of drawing matters: the block covers
        // the animation, and the scroll bar covers both.
        if (inside(c.animation, x, pageRow))
          storeArgb(row + 4 * x, blockPixel(x, pageRow, 5000 + index));
        if (inside(c.floating, x, y)) storeArgb(row + 4 * x, blockPixel(x, y, 3));
      }
      const int32_t by = y - c.header;
      const uint32_t bar = by >= thumbTop && by < thumbTop + thumbRows ? 0xFF606060u : 0xFFD0D0D0u;
      for (int32_t x = width_ - 14; x < width_; ++x) storeArgb(row + 4 * x, bar);
    }
  }
  if (c.noise > 0 || c.sparseNoise) {
    uint64_t state = 0x5EED0000ull + static_cast<uint64_t>(index);
    for (int32_t y = 0; y < height_; ++y) {
      uint8_t* row = out.row(y);
      for (int32_t x = 0; x < width_; ++x) {
        const uint64_t h = splitmix(state++);
        for (int32_t ch = 0; ch < 3; ++ch) {
          // Each colour channel takes its own 16 bits of the hash, and bit 60, which no channel
          // uses, decides whether sparse noise touches the pixel at all.
          const uint32_t bits = static_cast<uint32_t>(h >> (16 * ch)) & 0xFFFF;
          int32_t delta;
          if (c.sparseNoise) {
            delta = (h >> 60 & 1) ? ((bits & 1) ? 1 : -1) : 0;
          } else {
            // With noise 3 the remainder is 0 to 6, giving -3 to 3. The cast to signed comes
            // before the subtraction, which could otherwise wrap. The clamp below keeps 255 + 1
            // from turning into 0.
            delta = static_cast<int32_t>(bits % static_cast<uint32_t>(2 * c.noise + 1)) - c.noise;
          }
          row[4 * x + ch] = static_cast<uint8_t>(std::clamp(row[4 * x + ch] + delta, 0, 255));
        }
      }
    }
  }
  return out;
}

namespace {

// Whether image row i shows document row j.
class RowMatcher {
 public:
  // Keeps references only, so the image and the sequence must outlive the matcher. The widths must
  // already be known to agree.
  RowMatcher(const Image& image, const FrameSequence& sequence)
      : image_(image), seq_(sequence), doc_(sequence.document()) {}

  bool same(int32_t i, int32_t j) const {
    // Rows outside either picture never match, which lets the alignment probe beyond both ends
    // without checks of its own.
    if (i < 0 || j < 0 || i >= image_.height || j >= doc_.height) return false;
    const int32_t copied = doc_.width - kRightCrop;
    const uint8_t* got = image_.row(i);
    const uint8_t* want = doc_.row(j);
    const int32_t tol = seq_.tolerance();
    for (int32_t x = 0; x < copied; ++x) {
      if (got[4 * x + 3] != 0xFF) return false;
      bool close = true;
      for (int32_t ch = 0; ch < 3; ++ch) {
        close = close && std::abs(got[4 * x + ch] - want[4 * x + ch]) <= tol;
      }
      // Masks are looked up with the document row j, not the image row i, so they still apply when
      // the alignment pairs rows at different heights.
      if (!close && !masked(x, j)) return false;
    }
    for (int32_t x = copied; x < image_.width; ++x) {
      if (image_.argbAt(x, i) != 0) return false;
    }
    return true;
  }

 private:
  bool masked(int32_t x, int32_t y) const {
    for (const Rect& r : seq_.masks()) {
      if (inside(r, x, y)) return true;
    }
    return false;
  }

  const Image& image_;
  const FrameSequence& seq_;
  const Image& doc_;
};

}  // namespace

// Two independent passes: the first compares rows at equal indices and feeds `why`, the second
// aligns the pictures and feeds the fidelity. One lost row can make every later row bad in the
// first pass yet count once in the second. On a wrong width both are skipped and fidelity stays 0.
RowReport compareRows(const Image& image, const FrameSequence& sequence) {
  const Image& doc = sequence.document();
  RowReport report;
  report.trueRows = doc.height;
  report.imageRows = image.height;
  std::ostringstream why;
  if (image.width != doc.width) {
    why << "width " << image.width << ", want " << doc.width;
    report.why = why.str();
    return report;
  }
  const RowMatcher m(image, sequence);
  int32_t firstBad = -1;
  std::ostringstream runs;
  int32_t runCount = 0;
  int32_t runStart = -1;
  const int32_t common = std::min(image.height, doc.height);
  // The extra turn at y == common is never bad, so it closes a run that reaches the last common
  // row.
  for (int32_t y = 0; y <= common; ++y) {
    const bool bad = y < common && !m.same(y, y);
    if (bad) {
      if (firstBad < 0) firstBad = y;
      ++report.badRows;
      if (runStart < 0) runStart = y;
    } else if (runStart >= 0) {
      if (runCount++ < 6) runs << ' ' << runStart << '-' << y - 1;
      runStart = -1;
    }
  }
  // Alignment: runs of equal rows, with the shortest skip on either side
  // where they part.
  const int32_t reach = 2 * sequence.frame(0).height;
  int32_t i = 0;
  int32_t j = 0;
  // Three matching rows in a row are required before a skip is accepted, so that a single chance
  // match does not realign the pictures in the wrong place.
  auto run3 = [&](int32_t a, int32_t b) {
    return m.same(a, b) && m.same(a + 1, b + 1) && m.same(a + 2, b + 2);
  };
  while (i < image.height && j < doc.height) {
    if (m.same(i, j)) {
      ++i;
      ++j;
      continue;
    }
    int32_t k = 1;
    bool skipped = false;
    // Tries growing skips on both sides, so the shortest wins, and at equal length missing rows
    // win over duplicated ones. If the image repeats 5 rows, k = 5 finds the match at i + 5 and
    // adds 5 to duplicated. When nothing fits within reach, one row on each side is counted as
    // wrong.
    for (; k <= reach && !skipped; ++k) {
      if (run3(i, j + k)) {
        report.missing += k;
        j += k;
        skipped = true;
      } else if (run3(i + k, j)) {
        report.duplicated += k;
        i += k;
        skipped = true;
      }
    }
    if (!skipped) {
      ++report.wrong;
      ++i;
      ++j;
    }
  }
  // Whatever is left on one side after the other ran out counts too. An image that stops after 900
  // good rows of 1000 has 100 missing and a fidelity of 0.9. Many duplicated rows can push the
  // value below zero.
  report.missing += doc.height - j;
  report.duplicated += image.height - i;
  report.fidelity =
      1.0 - static_cast<double>(report.duplicated + report.missing + report.wrong) / doc.height;
  if (image.height != doc.height) why << "height " << image.height << ", want " << doc.height;
  if (report.badRows > 0) {
    if (!why.str().empty()) why << "; ";
    why << report.badRows << " rows differ, the first at row " << firstBad << " (rows" << runs.str()
        << (runCount > 6 ? " ..." : "") << ")";
  }
  report.why = why.str();
  return report;
}

bool CollectingSink::writeRows(const uint8_t* rows, int32_t count) {
  ++calls;
  // A batch is taken whole or not at all: with a limit of 100 and 80 rows held, 20 more fit but 30
  // are refused entirely. Refused calls are still counted.
  if (acceptRows_ >= 0 && image.height + count > acceptRows_) return false;
  image.pixels.insert(image.pixels.end(), rows, rows + image.stride() * static_cast<size_t>(count));
  image.height += count;
  return true;
}

StitchRun stitchSequence(const FrameSequence& sequence, int32_t maxHeight, bool streamed) {
  const Image first = sequence.frame(0);
  Stitcher stitcher(first.width, first.height, maxHeight);
  CollectingSink sink(first.width);
  // Set before start(), so the sink is in place from the first frame on.
  if (streamed) stitcher.setRowSink(&sink);
  StitchRun run;
  stitcher.start(first);
  for (int32_t i = 1; i < sequence.frameCount(); ++i) {
    const bool finished = stitcher.add(sequence.frame(i)).finished;
    // Sampled after every add, including the one that finishes, as rows in the stitched image
    // minus rows already handed to the sink.
    run.peakOpenRows =
        std::max<int64_t>(run.peakOpenRows, stitcher.imageHeight() - stitcher.rowsPassedOn());
    if (finished) break;
  }
  run.image = stitcher.finish();
  run.stats = stitcher.stats();
  // Taken only after finish(), so rows handed over that late are included. It replaces the image
  // that finish() returned.
  if (streamed) run.image = std::move(sink.image);
  return run;
}

}  // namespace fake
}  // namespace dcap
