#include "stitcher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <utility>

#include "../../common/codec.h"

namespace dcap {

namespace {

// Accepted offsets need at least this many matching informative bands.
constexpr int32_t kMinEvidence = 12;
// Informative rows sampled per offset in the coarse pass, and the offsets
// that go on to be scored over the whole overlap.
constexpr int32_t kCoarseRows = 16;
constexpr size_t kCoarseCandidates = 4;
// Offsets within this many rows of each other are one peak of the score.
constexpr int32_t kPeakWidth = 2;
// Rows of the blocks that are kept or left out of a score together.
constexpr int32_t kBlockRows = 16;
// Scores within this share of the best are near-ties.
constexpr double kTieSlack = 0.02;
// A step without informative bands is consistent with an offset when at
// most this many bands mismatch there.
constexpr int32_t kBlankSlack = 2;

// Texture of a band of w pixels above which it is informative, and how far
// its sum and texture may move between two grabs of the same content.
inline int32_t informativeTexture(int32_t w) { return 12 * w; }
inline int32_t sumTolerance(int32_t w) { return w * 3 * kPixelTolerance / 2 + 32; }
inline int32_t textureTolerance(int32_t w) { return w * kPixelTolerance + 32; }

inline double badFraction(int32_t good, int32_t bad) {
  return good + bad == 0 ? 1.0 : static_cast<double>(bad) / (good + bad);
}

// Copies `pixels` RGBA pixels with alpha set to 255, in chunks of a fixed
// length that compilers vectorize.
void copyOpaque(uint8_t* dst, const uint8_t* src, int32_t pixels) {
  constexpr int32_t kChunk = 32;
  // The alpha byte of a pixel read as a word, whatever the byte order.
  const uint32_t kOpaqueAlpha = [] {
    const uint8_t bytes[4] = {0, 0, 0, 0xFF};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
  }();
  int32_t x = 0;
  for (; x + kChunk <= pixels; x += kChunk) {
    uint32_t words[kChunk];
    std::memcpy(words, src + 4 * static_cast<size_t>(x), sizeof words);
    for (int32_t i = 0; i < kChunk; ++i) words[i] |= kOpaqueAlpha;
    std::memcpy(dst + 4 * static_cast<size_t>(x), words, sizeof words);
  }
  for (; x < pixels; ++x) {
    uint32_t w;
    std::memcpy(&w, src + 4 * static_cast<size_t>(x), 4);
    w |= kOpaqueAlpha;
    std::memcpy(dst + 4 * static_cast<size_t>(x), &w, 4);
  }
}

// Band `band` of row ra of `a` against the same band of row rb of `b`.
inline bool bandsMatch(const FrameFeatures& a, int32_t ra, const FrameFeatures& b, int32_t rb,
                       int32_t band) {
  const size_t ia = static_cast<size_t>(ra) * a.bands + band;
  const size_t ib = static_cast<size_t>(rb) * b.bands + band;
  return std::abs(a.sum[ia] - b.sum[ib]) <= a.sumTolerance[band] &&
         std::abs(a.texture[ia] - b.texture[ib]) <= a.textureTolerance[band];
}

}  // namespace

bool framesEqual(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return false;
  const size_t bytes = a.empty() ? 0 : a.stride() * static_cast<size_t>(a.height);
  if (a.pixels.size() < bytes || b.pixels.size() < bytes) return false;
  // Rows are packed edge to edge, so the rows of the frame are one block.
  return bytes == 0 || std::memcmp(a.pixels.data(), b.pixels.data(), bytes) == 0;
}

bool frameSizeUsable(int32_t frameWidth, int32_t frameHeight) {
  return frameWidth >= kMinFrameWidth && frameHeight >= kMinFrameHeight;
}

void computeFrameFeatures(const Image& frame, int32_t columns, FrameFeatures& out) {
  const int32_t cols = std::clamp(columns, 0, frame.width);
  int32_t bands = cols == 0 ? 0 : (cols + kBandWidth - 1) / kBandWidth;
  // A sliver at the right edge joins the band before it.
  if (bands > 1 && cols - (bands - 1) * kBandWidth < kBandWidth / 2) --bands;
  out.rows = std::max(frame.height, 0);
  out.bands = bands;
  out.bandStart.resize(static_cast<size_t>(bands) + 1);
  for (int32_t b = 0; b < bands; ++b) out.bandStart[b] = b * kBandWidth;
  out.bandStart[bands] = cols;
  out.sumTolerance.resize(static_cast<size_t>(bands));
  out.textureTolerance.resize(static_cast<size_t>(bands));
  for (int32_t b = 0; b < bands; ++b) {
    const int32_t w = out.bandStart[b + 1] - out.bandStart[b];
    out.sumTolerance[b] = sumTolerance(w);
    out.textureTolerance[b] = textureTolerance(w);
  }
  const size_t cells = static_cast<size_t>(out.rows) * static_cast<size_t>(bands);
  out.sum.resize(cells);
  out.texture.resize(cells);
  out.informative.resize(cells);
  out.rowInformative.resize(static_cast<size_t>(out.rows));
  // Channel sums of the row's pixels, after one leading copy of the first
  // (so that every band's texture can take the step from the pixel before).
  std::vector<int32_t> lumRow(static_cast<size_t>(cols) + 1);
  for (int32_t y = 0; y < out.rows; ++y) {
    const uint8_t* p = frame.row(y);
    int32_t* l = lumRow.data() + 1;
    // Whole bands in loops of a fixed length, which compilers vectorize.
    int32_t x = 0;
    for (; x + kBandWidth <= cols; x += kBandWidth) {
      uint32_t words[kBandWidth];
      int32_t sums[kBandWidth];
      std::memcpy(words, p + 4 * static_cast<size_t>(x), sizeof words);
      for (int32_t i = 0; i < kBandWidth; ++i) {
        const uint32_t w = words[i];
        sums[i] = static_cast<int32_t>((w & 0xFF) + ((w >> 8) & 0xFF) + ((w >> 16) & 0xFF));
      }
      std::memcpy(l + x, sums, sizeof sums);
    }
    for (; x < cols; ++x) l[x] = p[4 * x] + p[4 * x + 1] + p[4 * x + 2];
    l[-1] = cols > 0 ? l[0] : 0;
    uint8_t any = 0;
    const size_t base = static_cast<size_t>(y) * bands;
    for (int32_t b = 0; b < bands; ++b) {
      const int32_t from = out.bandStart[b];
      const int32_t to = out.bandStart[b + 1];
      // The texture takes the steps between the band's own pixels (the loop
      // runs over whole bands, from the pixel before, and takes that first
      // step off again).
      int32_t s = 0;
      int32_t t = 0;
      const int32_t* v = l + from;
      const int32_t n = to - from;
      if (n == kBandWidth) {
        for (int32_t i = 0; i < kBandWidth; ++i) {
          const int32_t d = v[i] - v[i - 1];
          s += v[i];
          t += (d ^ (d >> 31)) - (d >> 31);
        }
      } else {
        for (int32_t i = 0; i < n; ++i) {
          const int32_t d = v[i] - v[i - 1];
          s += v[i];
          t += (d ^ (d >> 31)) - (d >> 31);
        }
      }
      t -= std::abs(v[0] - v[-1]);
      out.sum[base + b] = s;
      out.texture[base + b] = t;
      const uint8_t inf = t > informativeTexture(to - from) ? 1 : 0;
      out.informative[base + b] = inf;
      any |= inf;
    }
    out.rowInformative[y] = any;
  }
  const int32_t coarse = (bands + 1) / 2;
  out.coarseBands = coarse;
  const size_t coarseCells = static_cast<size_t>(out.rows) * static_cast<size_t>(coarse);
  out.coarseSum.resize(coarseCells);
  out.coarseTexture.resize(coarseCells);
  out.coarseInformative.resize(coarseCells);
  out.coarseSumTolerance.resize(static_cast<size_t>(coarse));
  out.coarseTextureTolerance.resize(static_cast<size_t>(coarse));
  for (int32_t c = 0; c < coarse; ++c) {
    const int32_t w = out.bandStart[std::min(2 * c + 2, bands)] - out.bandStart[2 * c];
    out.coarseSumTolerance[c] = sumTolerance(w);
    out.coarseTextureTolerance[c] = textureTolerance(w);
  }
  for (int32_t y = 0; y < out.rows; ++y) {
    const size_t base = static_cast<size_t>(y) * bands;
    const size_t cbase = static_cast<size_t>(y) * coarse;
    for (int32_t c = 0; c < coarse; ++c) {
      const size_t a = base + 2 * c;
      const bool pair = 2 * c + 1 < bands;
      out.coarseSum[cbase + c] = out.sum[a] + (pair ? out.sum[a + 1] : 0);
      out.coarseTexture[cbase + c] = out.texture[a] + (pair ? out.texture[a + 1] : 0);
      out.coarseInformative[cbase + c] = out.informative[a] | (pair ? out.informative[a + 1] : 0);
    }
  }
}

std::string describeStitch(const StitchStats& stats) {
  std::ostringstream line;
  line << stats.framesUsed << " of " << stats.framesSeen << " frames used, offsets ";
  if (stats.offsets.empty()) line << "none";
  // Runs of equal offsets are written once with their count: "48x12 17".
  for (size_t i = 0; i < stats.offsets.size();) {
    size_t j = i;
    while (j < stats.offsets.size() && stats.offsets[j] == stats.offsets[i]) ++j;
    if (i > 0) line << ' ';
    line << stats.offsets[i];
    if (j - i > 1) line << 'x' << (j - i);
    i = j;
  }
  line << ", " << stats.unmatchedSteps << " unmatched";
  if (stats.droppedFrames > 0) line << ", " << stats.droppedFrames << " dropped";
  if (stats.blankSteps > 0) line << ", " << stats.blankSteps << " blank";
  if (stats.revisits > 0) line << ", " << stats.revisits << " revisited";
  if (stats.replacedRows > 0) line << ", " << stats.replacedRows << " rows replaced";
  if (stats.headerRows >= 0) {
    line << ", header " << stats.headerRows << ", footer " << stats.footerRows;
  }
  line << ", ended: ";
  switch (stats.end) {
    case StitchEnd::None:
      line << "no more frames";
      break;
    case StitchEnd::Unchanged:
      line << "content stopped moving";
      break;
    case StitchEnd::Limit:
      line << "height limit reached";
      break;
    case StitchEnd::Replaced:
      line << "content kept changing without scrolling";
      break;
    case StitchEnd::Blank:
      line << "blank to the end";
      break;
    case StitchEnd::SinkFailed:
      line << "the image could not be written";
      break;
  }
  return line.str();
}

bool saveStitchedImage(const Image& image, const NativePath& path, std::string* error) {
  std::vector<uint8_t> png;
  if (!encodePng(image, png, error)) return false;
  return writeFileAtomically(path, png.data(), png.size(), error);
}

Stitcher::Stitcher(int32_t frameWidth, int32_t frameHeight, int32_t maxHeight, int32_t rightCrop)
    : frameWidth_(frameWidth),
      frameHeight_(frameHeight),
      copyWidth_(frameWidth - std::clamp(rightCrop, 0, std::max(frameWidth, 0))),
      maxHeight_(std::max(maxHeight, 1)) {}

bool Stitcher::fits(const Image& frame) const {
  return frame.width == frameWidth_ && frame.height == frameHeight_ &&
         frame.pixels.size() >= frame.stride() * static_cast<size_t>(frame.height);
}

bool Stitcher::start(Image frame0) {
  if (started_ || finished_ || !frameSizeUsable(frameWidth_, frameHeight_) || copyWidth_ < 1 ||
      !fits(frame0)) {
    return false;
  }
  started_ = true;
  image_ = Image(frameWidth_, 0);
  previous_ = std::move(frame0);
  computeFrameFeatures(previous_, copyWidth_, previousFeatures_);
  const size_t cells = static_cast<size_t>(frameHeight_) * previousFeatures_.bands;
  mask_.assign(cells, 0);
  covered_.assign(cells, 0);
  ++stats_.framesSeen;
  ++stats_.framesUsed;
  // Headroom for a few steps before the image first grows.
  try {
    image_.pixels.reserve(image_.stride() *
                          static_cast<size_t>(std::min(2 * frameHeight_, maxHeight_)));
  } catch (const std::bad_alloc&) {
  }
  tailRows_ = frameHeight_;
  frameBase_ = 0;
  if (!appendRows(previous_, 0, frameHeight_)) {
    finished_ = true;
    stats_.end = StitchEnd::Limit;
  }
  return true;
}

StepResult Stitcher::end(StepKind kind, StitchEnd why, int32_t offset) {
  finished_ = true;
  stats_.end = why;
  StepResult result;
  result.kind = kind;
  result.offset = offset;
  result.finished = true;
  return result;
}

bool Stitcher::rowsMatch(const FrameFeatures& a, int32_t ra, const FrameFeatures& b,
                         int32_t rb) const {
  // All but a sixth of the bands (two at the least): a clock or a badge
  // does not cut a bar.
  int32_t allowed = std::max(2, a.bands / 6);
  for (int32_t band = 0; band < a.bands; ++band) {
    if (!bandsMatch(a, ra, b, rb, band) && --allowed < 0) return false;
  }
  return true;
}

Stitcher::Bars Stitcher::bars(const FrameFeatures& prev, const FrameFeatures& cur) const {
  const int32_t fh = frameHeight_;
  Bars b;
  while (b.leading < fh && rowsMatch(prev, b.leading, cur, b.leading)) ++b.leading;
  while (b.trailing < fh - b.leading &&
         rowsMatch(prev, fh - 1 - b.trailing, cur, fh - 1 - b.trailing)) {
    ++b.trailing;
  }
  // Rows equal nearly everywhere (a still or blank page) are not trusted
  // as bars beyond a quarter of the frame each.
  if (b.leading + b.trailing > fh - fh / 4) {
    b.leading = std::min(b.leading, fh / 4);
    b.trailing = std::min(b.trailing, fh / 4);
  }
  b.header = headerRows_ < 0 ? b.leading : headerRows_;
  b.footer = footerRows_ < 0 ? b.trailing : footerRows_;
  return b;
}

void Stitcher::updateBars(const Bars& b) {
  if (headerRows_ < 0) {
    headerRows_ = b.leading;
    footerRows_ = b.trailing;
  } else {
    // A new value counts once it has held for kBarConfirmSteps steps in a
    // row: the highest of them when lower (a bar that shrank), the lowest
    // when higher (a bar that grew).
    auto follow = [](int32_t seen, int32_t& estimate, int32_t& steps, int32_t& run) {
      if (seen == estimate) {
        steps = 0;
        return;
      }
      const bool lower = seen < estimate;
      if (steps > 0 && (run < estimate) != lower) steps = 0;
      run = steps == 0 ? seen : (lower ? std::max(run, seen) : std::min(run, seen));
      if (++steps >= kBarConfirmSteps) {
        estimate = run;
        steps = 0;
      }
    };
    const bool capped = b.leading + b.trailing >= frameHeight_ / 2 &&
                        (b.leading == frameHeight_ / 4 || b.trailing == frameHeight_ / 4);
    if (!capped || b.leading < headerRows_) {
      follow(b.leading, headerRows_, headerChangeSteps_, headerChangeValue_);
    }
    if (!capped || b.trailing < footerRows_) {
      follow(b.trailing, footerRows_, footerChangeSteps_, footerChangeValue_);
    }
  }
  stats_.headerRows = headerRows_;
  stats_.footerRows = footerRows_;
}

Stitcher::Score Stitcher::coarseScore(const FrameFeatures& prev, const FrameFeatures& cur,
                                      int32_t d, int32_t n) const {
  Score s;
  const int32_t bands = cur.coarseBands;
  const int32_t take = std::min(n, kCoarseRows);
  const int32_t* sumTol = cur.coarseSumTolerance.data();
  const int32_t* texTol = cur.coarseTextureTolerance.data();
  for (int32_t i = 0; i < take; ++i) {
    const int32_t r = sampleRows_[static_cast<size_t>(i) * n / take];
    const size_t ic = static_cast<size_t>(r) * bands;
    const size_t ip = static_cast<size_t>(r + d) * bands;
    const int32_t* cs = cur.coarseSum.data() + ic;
    const int32_t* ps = prev.coarseSum.data() + ip;
    const int32_t* ct = cur.coarseTexture.data() + ic;
    const int32_t* pt = prev.coarseTexture.data() + ip;
    const uint8_t* ci = cur.coarseInformative.data() + ic;
    const uint8_t* pi = prev.coarseInformative.data() + ip;
    for (int32_t b = 0; b < bands; ++b) {
      const bool match =
          std::abs(cs[b] - ps[b]) <= sumTol[b] && std::abs(ct[b] - pt[b]) <= texTol[b];
      const bool inf = (ci[b] | pi[b]) != 0;
      s.good += inf && match;
      s.bad += !match;
    }
  }
  return s;
}

Stitcher::Score Stitcher::score(const FrameFeatures& prev, const FrameFeatures& cur, int32_t d,
                                int32_t top, int32_t end, int32_t rowStep, int32_t maxBad) const {
  const int32_t bands = cur.bands;
  goodPerBand_.assign(static_cast<size_t>(bands), 0);
  badPerBand_.assign(static_cast<size_t>(bands), 0);
  const bool exclude = maxBad == std::numeric_limits<int32_t>::max();
  Score s;
  int32_t rowsInBlock = 0;
  // A block of bands that mostly mismatches holds something that does not
  // follow the scroll (an animation, a video, a fixed panel): it is left
  // out, as long as the blocks that stay hold enough of the evidence.
  auto flush = [&] {
    int32_t used = 0;
    int32_t left = 0;
    for (int32_t band = 0; band < bands; ++band) {
      const int32_t g = goodPerBand_[band];
      const int32_t b = badPerBand_[band];
      used += g + b > 0 ? 1 : 0;
      if (exclude && b > g && b >= 2) {
        s.excluded += g + b;
        ++left;
      } else {
        s.good += g;
        s.bad += b;
      }
      goodPerBand_[band] = 0;
      badPerBand_[band] = 0;
    }
    // Blocks left out across the whole width are a band of the frame that
    // does not fit (a frame torn while it was painted).
    if (left >= 2 && left * 10 >= used * 9) s.wideRows += rowsInBlock;
    s.rows += rowsInBlock;
  };
  int32_t bad = 0;
  for (int32_t r = top; r + d < end; r += rowStep) {
    const int32_t pr = r + d;
    const size_t ic = static_cast<size_t>(r) * bands;
    const size_t ip = static_cast<size_t>(pr) * bands;
    for (int32_t band = 0; band < bands; ++band) {
      // A fixed element sits at the same place in both frames; a dynamic
      // region moves with the content of the previous one.
      if (mask_[ic + band] == 2 || mask_[ip + band] != 0) continue;
      const bool inf = cur.informative[ic + band] | prev.informative[ip + band];
      const bool match = bandsMatch(cur, r, prev, pr, band);
      if (!match) {
        ++badPerBand_[band];  // flat bands of different colours count too
        ++bad;
      } else if (inf) {
        ++goodPerBand_[band];
      }
    }
    if (bad > maxBad) break;
    if (++rowsInBlock == kBlockRows) {
      flush();
      rowsInBlock = 0;
      // Hopeless already: more left out than the rest could ever outweigh.
      const int32_t rest = (end - d - 1 - r) * bands;
      if (exclude && s.excluded > 2 * (s.good + s.bad + rest)) return s;
    }
  }
  flush();
  return s;
}

bool Stitcher::acceptable(const Score& s, int32_t d) const {
  // Left-out blocks may outweigh the rest where the content moved (an
  // animation over much of a small overlap), not where it would have stood
  // still: that would let a fixed panel end the capture.
  const int32_t kept = s.good + s.bad;
  return s.good >= kMinEvidence && badFraction(s.good, s.bad) <= kMaxBadFraction &&
         s.excluded <= (d == 0 ? kept : 2 * kept) && 3 * s.wideRows <= s.rows;
}

namespace {

// Whether row ra of `a` and row rb of `b` have exactly the same figures in
// every band (as equal rows do; noise or a shift by a few levels does not).
bool rowsIdentical(const FrameFeatures& a, int32_t ra, const FrameFeatures& b, int32_t rb) {
  const size_t ia = static_cast<size_t>(ra) * a.bands;
  const size_t ib = static_cast<size_t>(rb) * b.bands;
  for (int32_t band = 0; band < a.bands; ++band) {
    if (a.sum[ia + band] != b.sum[ib + band] || a.texture[ia + band] != b.texture[ib + band]) {
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t Stitcher::exactOffset(const FrameFeatures& prev, const FrameFeatures& cur, int32_t top,
                              int32_t end, int32_t maxOffset) const {
  constexpr int32_t kMinDistinctRows = 8;
  if (prev.bands != cur.bands || prev.bands == 0 || prev.rows < end || cur.rows < end) return -1;
  int32_t found = -1;
  for (int32_t d = 0; d <= maxOffset; ++d) {
    int32_t r = top;
    while (r < end - d && rowsIdentical(cur, r, prev, r + d)) ++r;
    if (r < end - d) continue;
    if (found >= 0) return -1;  // periodic content: for the tolerant measure
    found = d;
  }
  if (found < 0) return -1;
  // Distinct rows in the overlap (a flat band fits any offset).
  int32_t distinct = 0;
  for (int32_t r = top + 1; r < end - found && distinct < kMinDistinctRows; ++r) {
    if (!rowsIdentical(cur, r, cur, r - 1)) ++distinct;
  }
  return distinct >= kMinDistinctRows ? found : -1;
}

Stitcher::Match Stitcher::measure(const FrameFeatures& prev, const FrameFeatures& cur, int32_t top,
                                  int32_t end) {
  const int32_t body = end - top;
  const int32_t maxOffset = body - kMinOverlapRows;
  Match none;
  if (body <= 0) return none;

  // Clean content first: when exactly one offset (0 included) makes the
  // whole overlap equal row for row, and the overlap holds enough distinct
  // rows to tell offsets apart, that is the move. Smooth content (a gradient) fits the
  // tolerant comparison at neighbouring offsets as well; exact rows do not.
  if (const int32_t d = exactOffset(prev, cur, top, end, maxOffset); d >= 0) {
    return Match{MatchKind::Moved, d};  // 0: the content did not move, the end
  }

  // The usual step fitting as well as any offset can is the answer (near-
  // ties go to it), so when it fits nearly perfectly nothing else is tried.
  if (predicted_ >= 1 && predicted_ <= maxOffset) {
    const Score s = score(prev, cur, predicted_, top, end, 1);
    if (acceptable(s, predicted_) && badFraction(s.good, s.bad) <= kTieSlack) {
      return Match{MatchKind::Moved, predicted_};
    }
  }

  // Coarse pass: every offset on a sample of the new frame's informative
  // rows that lie in its overlap.
  sampleRows_.clear();
  for (int32_t r = top; r < end; ++r) {
    if (cur.rowInformative[r]) sampleRows_.push_back(r);
  }
  ranked_.clear();
  for (int32_t d = 1; d <= maxOffset; ++d) {
    const size_t n = static_cast<size_t>(
        std::lower_bound(sampleRows_.begin(), sampleRows_.end(), end - d) - sampleRows_.begin());
    if (n == 0) continue;
    const Score s = coarseScore(prev, cur, d, static_cast<int32_t>(n));
    if (s.good >= 3) ranked_.emplace_back(badFraction(s.good, s.bad), d);
  }
  // Best first; among scores within the tie slack, the offsets closest to
  // the last step's.
  for (auto& [key, d] : ranked_) {
    key = static_cast<double>(static_cast<int64_t>(key / kTieSlack)) +
          std::abs(d - predicted_) / (2.0 * (maxOffset + 1));
  }
  std::sort(ranked_.begin(), ranked_.end());

  std::vector<int32_t> candidates;
  candidates.reserve(kCoarseCandidates + 4);
  candidates.push_back(0);
  if (predicted_ >= 1 && predicted_ <= maxOffset) candidates.push_back(predicted_);
  size_t picked = 0;
  for (const auto& [fraction, d] : ranked_) {
    // (Keys count in tie slacks: past 0.75 mismatching nothing is worth it.)
    if (picked >= kCoarseCandidates || fraction > 0.75 / kTieSlack) break;
    bool near = false;
    for (int32_t c : candidates) near |= c != 0 && std::abs(c - d) <= kPeakWidth;
    if (near) continue;
    candidates.push_back(d);
    ++picked;
  }

  struct Scored {
    int32_t d;
    Score s;
  };
  std::vector<Scored> scored;
  auto scoreOf = [&](int32_t d) {
    for (const Scored& x : scored) {
      if (x.d == d) return x.s;
    }
    const Score s = score(prev, cur, d, top, end, 1);
    scored.push_back({d, s});
    return s;
  };
  for (int32_t d : candidates) scoreOf(d);
  // Refine the best peak: its neighbours may fit better.
  int32_t bestMoved = -1;
  double bestFraction = 2.0;
  for (const Scored& x : scored) {
    const double f = badFraction(x.s.good, x.s.bad);
    if (x.d != 0 && acceptable(x.s, x.d) && f < bestFraction) {
      bestFraction = f;
      bestMoved = x.d;
    }
  }
  if (bestMoved > 0) {
    for (int32_t dd = -kPeakWidth; dd <= kPeakWidth; ++dd) {
      const int32_t d = bestMoved + dd;
      if (d >= 1 && d <= maxOffset) scoreOf(d);
    }
  }

  // Best of each peak, then the best peak; peaks that score as well are
  // near-ties.
  std::sort(scored.begin(), scored.end(),
            [](const Scored& a, const Scored& b) { return a.d < b.d; });
  std::vector<Scored> peaks;
  for (const Scored& x : scored) {
    if (!acceptable(x.s, x.d)) continue;
    if (!peaks.empty() && x.d - peaks.back().d <= kPeakWidth && peaks.back().d != 0 && x.d != 0) {
      Scored& p = peaks.back();
      const double fx = badFraction(x.s.good, x.s.bad);
      const double fp = badFraction(p.s.good, p.s.bad);
      if (fx < fp || (fx == fp && x.s.good > p.s.good)) p = x;
      continue;
    }
    peaks.push_back(x);
  }
  if (!peaks.empty()) {
    double best = 1.0;
    for (const Scored& p : peaks) best = std::min(best, badFraction(p.s.good, p.s.bad));
    std::vector<int32_t> ties;
    for (const Scored& p : peaks) {
      if (badFraction(p.s.good, p.s.bad) <= best + kTieSlack) ties.push_back(p.d);
    }
    if (ties.size() == 1) return Match{MatchKind::Moved, ties[0]};
    // Periodic content: the content moved unless 0 fits as well.
    Match unknown = none;
    unknown.ambiguous = ties.front() != 0;
    if (predicted_ == 0) return unknown;  // nothing to go by
    // The offset closest to the last step's from below, else the smallest
    // above it (ties are in ascending order).
    int32_t pick = -1;
    for (int32_t d : ties) {
      if (d <= predicted_) pick = d;
    }
    for (size_t k = 0; pick < 0 && k < ties.size(); ++k) {
      if (ties[k] > predicted_) pick = ties[k];
    }
    // Above the usual step, a small overlap is too little to go by; below
    // it (the document's end cutting a step short) the prediction decides.
    if (pick > predicted_ && body - pick < kSmallOverlapRows) return unknown;
    return Match{MatchKind::Moved, pick};
  }

  // Nothing acceptable. When the overlaps hold nothing informative (a blank
  // stretch), take the offset closest to the last step's that the frames
  // allow.
  auto consistent = [&](int32_t d) { return blankAt(prev, cur, d, top, end); };
  if (predicted_ == 0) {
    // No step to go by: a frame that shows nothing to measure either way
    // has not shown a move.
    if (consistent(0)) return Match{MatchKind::Moved, 0};
    return none;
  }
  // The usual step, or the nearest offset within half of it that the frames
  // allow (the content leaving or entering the blank stretch bounds it).
  for (int32_t k = 0; k <= predicted_ / 2; ++k) {
    const int32_t below = predicted_ - k;
    const int32_t above = predicted_ + k;
    if (below >= 1 && below <= maxOffset && consistent(below)) {
      return Match{MatchKind::Blank, below};
    }
    if (k > 0 && above <= maxOffset && consistent(above)) return Match{MatchKind::Blank, above};
  }
  return none;
}

bool Stitcher::blankAt(const FrameFeatures& prev, const FrameFeatures& cur, int32_t d, int32_t top,
                       int32_t end) const {
  const Score s = score(prev, cur, d, top, end, 1, kBlankSlack);
  return s.bad <= kBlankSlack && s.good < kMinEvidence;
}

bool Stitcher::fitsAt(const FrameFeatures& prev, const FrameFeatures& cur, int32_t d, int32_t top,
                      int32_t end) const {
  if (d < 1 || d > end - top - kMinOverlapRows) return false;
  return acceptable(score(prev, cur, d, top, end, 1), d) || blankAt(prev, cur, d, top, end);
}

Stitcher::HeldStep Stitcher::heldStep() {
  // As if the held frame had gone in whole: nothing of the last used
  // frame's masks applies to it.
  savedMask_ = mask_;
  std::fill(mask_.begin(), mask_.end(), 0);
  const int32_t fh = frameHeight_;
  const Bars b = bars(heldFeatures_, currentFeatures_);
  int32_t top = b.header;
  int32_t end = fh - b.footer;
  const Match m = measureStep(heldFeatures_, currentFeatures_, b, &top, &end);
  std::swap(mask_, savedMask_);
  if (m.kind != MatchKind::Moved || m.offset == 0) return HeldStep{};
  // The held frame must fit that step from the last used one as well: its
  // overlap showed too little to tell (blank, or periodic rows) but
  // nothing that contradicts the step. Bars stand in place in every frame,
  // so they are no taller than either pair of frames shows.
  const Bars hb = bars(previousFeatures_, heldFeatures_);
  top = std::min(top, identicalBarTop(previousFeatures_, heldFeatures_, hb.header));
  end = std::max(end, identicalBarEnd(previousFeatures_, heldFeatures_, fh - hb.footer));
  if (!fitsAt(previousFeatures_, heldFeatures_, m.offset, top, end)) return HeldStep{};
  return HeldStep{m.offset, top, end};
}

int32_t Stitcher::identicalBarTop(const FrameFeatures& prev, const FrameFeatures& cur,
                                  int32_t top) const {
  int32_t r = 0;
  while (r < top && rowsIdentical(prev, r, cur, r)) ++r;
  return r;
}

int32_t Stitcher::identicalBarEnd(const FrameFeatures& prev, const FrameFeatures& cur,
                                  int32_t end) const {
  int32_t r = frameHeight_;
  while (r > end && rowsIdentical(prev, r - 1, cur, r - 1)) --r;
  return r;
}

Stitcher::Match Stitcher::measureStep(const FrameFeatures& prev, const FrameFeatures& cur,
                                      const Bars& b, int32_t* usedTop, int32_t* usedEnd) {
  const int32_t top = b.header;
  const int32_t end = frameHeight_ - b.footer;
  if (usedTop) *usedTop = top;
  if (usedEnd) *usedEnd = end;
  const Match m = measure(prev, cur, top, end);
  if (m.kind != MatchKind::None) return m;
  // Rows next to a bar that look alike in place (white beside a sparse line
  // of text) pass for bar, and a small overlap may need them: measured
  // again with the bars cut to the rows that are identical in place.
  // Failing that, with the rows next to the bars that are blank in either
  // frame in the body too (a line gap beside each bar in every frame).
  int32_t wideTop = identicalBarTop(prev, cur, top);
  int32_t wideEnd = identicalBarEnd(prev, cur, end);
  for (int32_t pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      wideTop = top;
      wideEnd = end;
      while (wideTop > 0 &&
             !(prev.rowInformative[wideTop - 1] && cur.rowInformative[wideTop - 1])) {
        --wideTop;
      }
      while (wideEnd < frameHeight_ &&
             !(prev.rowInformative[wideEnd] && cur.rowInformative[wideEnd])) {
        ++wideEnd;
      }
    }
    if (wideTop == top && wideEnd == end) continue;
    const Match wide = measure(prev, cur, wideTop, wideEnd);
    if (wide.kind == MatchKind::None) continue;
    if (usedTop) *usedTop = wideTop;
    if (usedEnd) *usedEnd = wideEnd;
    return wide;
  }
  return m;
}

void Stitcher::noteMasks(const FrameFeatures& prev, const FrameFeatures& cur, int32_t d,
                         int32_t top, int32_t end) {
  const int32_t bands = cur.bands;
  nextMask_.assign(static_cast<size_t>(frameHeight_) * bands, 0);
  // Fixed first: informative bands that equal the previous frame in place
  // but not where the content moved. Rows that came into view have nothing
  // to be compared with where the content moved; they count as fixed where
  // they equal the previous frame in place, unless so much of them does
  // that the content is simply periodic, and where the previous frame knew
  // the same place on the screen as fixed.
  int32_t fresh = 0;
  int32_t freshStill = 0;
  for (int32_t r = top; r < end; ++r) {
    const size_t i = static_cast<size_t>(r) * bands;
    for (int32_t band = 0; band < bands; ++band) {
      if (!cur.informative[i + band] || !bandsMatch(cur, r, prev, r, band)) continue;
      if (r + d < end) {
        // 5: in place, and where the content moved as well (by chance, or
        // periodic content); fixed if it touches a fixed band.
        nextMask_[i + band] = bandsMatch(cur, r, prev, r + d, band) ? 5 : 2;
      } else {
        ++fresh;
        ++freshStill;
        nextMask_[i + band] = 3;
      }
    }
  }
  for (int32_t r = std::max(top, end - d); r < end; ++r) {
    const size_t i = static_cast<size_t>(r) * bands;
    for (int32_t band = 0; band < bands; ++band) fresh += cur.informative[i + band];
  }
  const uint8_t freshMark = freshStill * 4 <= fresh - freshStill ? 2 : 0;
  for (int32_t r = std::max(top, end - d); r < end; ++r) {
    const size_t i = static_cast<size_t>(r) * bands;
    for (int32_t band = 0; band < bands; ++band) {
      if (nextMask_[i + band] == 3) nextMask_[i + band] = freshMark;
      if (mask_[i + band] == 2 && cur.informative[i + band]) nextMask_[i + band] = 2;
    }
  }
  // Two band figures can agree by chance; a band inside a fixed element
  // that did so is still part of it.
  for (int32_t pass = 0; pass < 2; ++pass) {
    for (int32_t k = top; k < end; ++k) {
      const int32_t r = pass == 0 ? k : end - 1 + top - k;
      const int32_t n = pass == 0 ? r - 1 : r + 1;
      if (n < top || n >= end) continue;
      uint8_t* m = nextMask_.data() + static_cast<size_t>(r) * bands;
      const uint8_t* nm = nextMask_.data() + static_cast<size_t>(n) * bands;
      for (int32_t band = 0; band < bands; ++band) {
        if (m[band] == 5 && nm[band] == 2) m[band] = 2;
      }
    }
  }
  for (uint8_t& m : nextMask_) {
    if (m == 5) m = 0;
  }
  // An element that covers part of a band leaves the rest of it moving:
  // the bands beside a fixed one are taken as covered too.
  for (int32_t r = top; r < end; ++r) {
    uint8_t* m = nextMask_.data() + static_cast<size_t>(r) * bands;
    for (int32_t band = 0; band < bands; ++band) {
      if (m[band] != 2) continue;
      if (band > 0 && m[band - 1] == 0) m[band - 1] = 4;
      if (band + 1 < bands && m[band + 1] == 0) m[band + 1] = 4;
    }
    for (int32_t band = 0; band < bands; ++band) {
      if (m[band] == 4) m[band] = 2;
    }
  }
  // Then dynamic: informative bands that fit neither, unless the place they
  // came from was under a fixed element in the previous frame.
  for (int32_t r = top; r + d < end; ++r) {
    const size_t i = static_cast<size_t>(r) * bands;
    const size_t from = static_cast<size_t>(r + d) * bands;
    for (int32_t band = 0; band < bands; ++band) {
      if (nextMask_[i + band] != 0 || nextMask_[from + band] == 2) continue;
      if (cur.informative[i + band] && !bandsMatch(cur, r, prev, r + d, band)) {
        nextMask_[i + band] = 1;
      }
    }
  }
}

void Stitcher::repairCovered(const Image& frame, int32_t d) {
  // Rows of the image under a fixed element in the previous frame that this
  // frame shows uncovered get this frame's pixels.
  const int32_t bands = previousFeatures_.bands;
  const int32_t fh = frameHeight_;
  nextCovered_.assign(static_cast<size_t>(fh) * bands, 0);
  const int32_t top = std::max(headerRows_, 0);
  // What does not follow the scroll now stood at the same place in the
  // previous frame, whose rows the image holds. (Marking too much costs
  // nothing: a repair copies the same content from a later frame.)
  for (size_t i = 0; i < covered_.size(); ++i) covered_[i] |= nextMask_[i] != 0 ? 1 : 0;
  for (int32_t r = 0; r + d < fh; ++r) {
    const int64_t imageRow = frameBase_ + d + r;
    const size_t ic = static_cast<size_t>(r) * bands;
    const size_t ip = static_cast<size_t>(r + d) * bands;
    for (int32_t band = 0; band < bands; ++band) {
      if (!covered_[ip + band]) continue;
      // This frame covers the place too when it marks it, and the previous
      // frame marked the same place on the screen (one frame's marks can
      // come from figures that agree by chance).
      const bool coveredNow = nextMask_[ic + band] != 0 && (mask_[ic + band] != 0 || !masksKnown_);
      if (r < top || coveredNow || imageRow < passedOn_ || imageRow >= height()) {
        nextCovered_[ic + band] = 1;
        continue;
      }
      const int32_t from = previousFeatures_.bandStart[band];
      const int32_t to = previousFeatures_.bandStart[band + 1];
      uint8_t* dst =
          image_.row(static_cast<int32_t>(imageRow - passedOn_)) + 4 * static_cast<size_t>(from);
      std::memcpy(dst, frame.row(r) + 4 * static_cast<size_t>(from),
                  4 * static_cast<size_t>(to - from));
      for (int32_t x = 0; x < to - from; ++x) dst[4 * x + 3] = 0xFF;
    }
  }
}

bool Stitcher::appendMoved(Image& frame, FrameFeatures& features, int32_t d, int32_t header,
                           int32_t footer) {
  const int32_t fh = frameHeight_;
  // The rows cut off the image's end are those this frame shows again
  // below its header (a footer taken too high may reach above them).
  const int32_t cut = std::clamp(std::min(footer, fh - d - header), 0, tailRows_);
  truncate(cut);
  repairCovered(frame, d);
  const int32_t from = fh - cut - d;
  const int32_t bands = features.bands;
  for (int32_t r = std::max(from, 0); r < fh; ++r) {
    const size_t i = static_cast<size_t>(r) * bands;
    for (int32_t band = 0; band < bands; ++band) {
      nextCovered_[i + band] = nextMask_[i + band] != 0 ? 1 : 0;
    }
  }
  const bool complete = appendRows(frame, from, fh);
  frameBase_ += d;
  tailRows_ = fh - from;
  std::swap(previous_, frame);
  std::swap(previousFeatures_, features);
  std::swap(mask_, nextMask_);
  std::swap(covered_, nextCovered_);
  masksKnown_ = true;
  ++stats_.framesUsed;
  return complete;
}

bool Stitcher::appendWhole(Image& frame, FrameFeatures& features) {
  const int32_t fh = frameHeight_;
  const int32_t header = std::clamp(headerRows_, 0, fh - 1);
  truncate(std::min(std::max(footerRows_, 0), tailRows_));
  const bool complete = appendRows(frame, header, fh);
  frameBase_ = height() - fh;
  tailRows_ = fh - header;
  std::swap(previous_, frame);
  std::swap(previousFeatures_, features);
  std::fill(mask_.begin(), mask_.end(), 0);
  std::fill(covered_.begin(), covered_.end(), 0);
  masksKnown_ = false;
  ++stats_.framesUsed;
  ++stats_.unmatchedSteps;
  blankRunRows_ = 0;
  return complete;
}

bool Stitcher::moveHeld(const HeldStep& h) {
  heldFrame_ = false;
  const int32_t d = h.offset;
  if (headerRows_ < 0) {
    Bars measured;
    measured.leading = h.top;
    measured.trailing = frameHeight_ - h.end;
    updateBars(measured);
  }
  noteMasks(previousFeatures_, heldFeatures_, d, h.top, h.end);
  predicted_ = d;
  stats_.offsets.push_back(d);
  blankRunRows_ = 0;
  unmatchedRun_ = 0;
  const bool complete = appendMoved(held_, heldFeatures_, d, h.top, frameHeight_ - h.end);
  held_ = Image();
  return complete;
}

bool Stitcher::commitHeld() {
  heldFrame_ = false;
  if (headerRows_ < 0) updateBars(heldBars_);
  const bool complete = appendWhole(held_, heldFeatures_);
  held_ = Image();
  return complete;
}

bool Stitcher::blankBody(const FrameFeatures& f) const {
  const int32_t top = std::clamp(headerRows_, 0, frameHeight_);
  const int32_t end = frameHeight_ - std::clamp(footerRows_, 0, frameHeight_ - top);
  for (int32_t r = top; r < end; ++r) {
    if (f.rowInformative[r]) return false;
  }
  return true;
}

StepResult Stitcher::add(Image frame) {
  if (!started_ || finished_ || !fits(frame)) return StepResult{};
  StepResult result = manual_ ? addManual(frame) : addStep(frame);
  passOnFinal();
  if (sinkFailed_ && !result.finished) {
    result = end(result.kind, StitchEnd::SinkFailed, result.offset);
  } else if (sinkFailed_) {
    stats_.end = StitchEnd::SinkFailed;
  }
  return result;
}

void Stitcher::passOnFinal() {
  // In manual mode a later frame can go back to any row: all stay open.
  if (sink_ == nullptr || manual_) return;
  recentBases_.push_back(frameBase_);
  if (recentBases_.size() > static_cast<size_t>(kOpenSteps)) {
    recentBases_.erase(recentBases_.begin());
  }
  int64_t final = *std::min_element(recentBases_.begin(), recentBases_.end());
  if (blankRunRows_ > 0) final = std::min<int64_t>(final, blankRunStart_);
  // Rows are passed on in batches of at least a frame's height, so that the
  // open rows are not moved in memory at every step.
  if (final - passedOn_ >= frameHeight_) passOn(final);
}

void Stitcher::passOn(int64_t upTo) {
  upTo = std::min(upTo, height());
  const int64_t rows = upTo - passedOn_;
  if (sink_ == nullptr || sinkFailed_ || rows <= 0) return;
  if (!sink_->writeRows(image_.pixels.data(), static_cast<int32_t>(rows))) {
    sinkFailed_ = true;
    return;
  }
  const size_t bytes = static_cast<size_t>(rows) * image_.stride();
  image_.pixels.erase(image_.pixels.begin(), image_.pixels.begin() + static_cast<ptrdiff_t>(bytes));
  image_.height -= static_cast<int32_t>(rows);
  passedOn_ = upTo;
}

StepResult Stitcher::addStep(Image& frame) {
  ++stats_.framesSeen;
  // Equal frames are the end, unless they are blank: then the content may
  // have moved through a blank stretch.
  if (framesEqual(previous_, frame) && !blankBody(previousFeatures_)) {
    if (heldFrame_) {
      heldFrame_ = false;
      held_ = Image();
      ++stats_.droppedFrames;
    }
    return end(StepKind::Unchanged, StitchEnd::Unchanged, 0);
  }
  computeFrameFeatures(frame, copyWidth_, currentFeatures_);
  if (heldFrame_) {
    // The held frame fitted no offset from the last used one. When this
    // frame does, the held one was grabbed in passing (mid-scroll, torn)
    // and is dropped; otherwise it goes in whole.
    const Bars b = bars(previousFeatures_, currentFeatures_);
    const Match m = measureStep(previousFeatures_, currentFeatures_, b);
    if (m.kind == MatchKind::Moved) {
      heldFrame_ = false;
      held_ = Image();
      ++stats_.droppedFrames;
      unmatchedRun_ = 0;
      return step(frame, b, m);
    }
    // A step that the held frame's overlap could not tell (blank, or
    // periodic rows with no earlier step to go by) is the step that this
    // frame shows from it, when the held frame fits that step too: a window
    // scrolls by its usual step.
    if (const HeldStep h = heldStep(); h.offset > 0) {
      if (!moveHeld(h)) return end(StepKind::Limit, StitchEnd::Limit, h.offset);
    } else if (!commitHeld()) {
      return end(StepKind::Limit, StitchEnd::Limit, 0);
    }
  }
  const Bars b = bars(previousFeatures_, currentFeatures_);
  const Match m = measureStep(previousFeatures_, currentFeatures_, b);
  return step(frame, b, m);
}

namespace {

// Whether two rows of `pixels` RGBA pixels differ by more than the grabs'
// noise in any channel.
bool rowsDiffer(const uint8_t* a, const uint8_t* b, int32_t pixels) {
  for (int32_t x = 0; x < pixels; ++x, a += 4, b += 4) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(static_cast<int32_t>(a[c]) - static_cast<int32_t>(b[c])) > kPixelTolerance) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool Stitcher::place(const FrameFeatures& ref, int64_t refBase, const FrameFeatures& cur,
                     int64_t& at) {
  // The dynamic and fixed bands noted belong to the tail's last step, not
  // to this pair of frames.
  noMask_.assign(mask_.size(), 0);
  std::swap(mask_, noMask_);
  const Bars b = bars(ref, cur);
  const int32_t top = b.header;
  const int32_t end = frameHeight_ - b.footer;
  bool found = false;
  Match m = measure(ref, cur, top, end);
  if (m.kind == MatchKind::Moved) {
    at = refBase + m.offset;
    found = true;
  } else {
    m = measure(cur, ref, top, end);
    if (m.kind == MatchKind::Moved) {
      at = refBase - m.offset;
      found = true;
    }
  }
  std::swap(mask_, noMask_);
  return found;
}

int32_t Stitcher::replaceChanged(const Image& frame, int64_t at) {
  const int32_t fh = frameHeight_;
  const int32_t top = std::clamp(headerRows_, 0, fh);
  const int32_t end = fh - std::clamp(footerRows_, 0, fh - top);
  int32_t first = -1;
  int32_t last = -1;
  for (int32_t r = top; r < end; ++r) {
    const int64_t row = at + r - passedOn_;
    if (row < 0 || row >= image_.height) continue;
    if (!rowsDiffer(image_.row(static_cast<int32_t>(row)), frame.row(r), copyWidth_)) continue;
    if (first >= 0 && r - last - 1 > kReplaceGapRows) return 0;  // a second block
    if (first < 0) first = r;
    last = r;
  }
  if (first < 0 || 2 * (last - first + 1) > end - top) return 0;
  for (int32_t r = first; r <= last; ++r) {
    const int64_t row = at + r - passedOn_;
    if (row < 0 || row >= image_.height) continue;
    copyOpaque(image_.row(static_cast<int32_t>(row)), frame.row(r), copyWidth_);
  }
  stats_.replacedRows += last - first + 1;
  return last - first + 1;
}

StepResult Stitcher::addManual(Image& frame) {
  ++stats_.framesSeen;
  StepResult revisited;
  revisited.kind = StepKind::Revisited;
  if (framesEqual(previous_, frame)) {
    haveView_ = false;
    ++stats_.revisits;
    return revisited;
  }
  computeFrameFeatures(frame, copyWidth_, currentFeatures_);
  // On from the tail: the new rows are appended as in a scripted capture.
  const Bars b = bars(previousFeatures_, currentFeatures_);
  const Match m = measureStep(previousFeatures_, currentFeatures_, b);
  if (m.kind == MatchKind::Moved && m.offset > 0) {
    haveView_ = false;
    StepResult result = step(frame, b, m);
    if (replaceRows_ && !result.finished) replaceChanged(previous_, frameBase_);
    return result;
  }
  int64_t at = 0;
  bool placed = m.kind == MatchKind::Moved;  // in place over the tail
  if (placed) {
    at = frameBase_;
  } else {
    placed = place(previousFeatures_, frameBase_, currentFeatures_, at) ||
             (haveView_ && place(viewFeatures_, viewBase_, currentFeatures_, at));
  }
  // Below the tail without fitting it, or above the first frame: not rows
  // of the image.
  if (!placed || at < 0 || at > frameBase_) {
    ++stats_.droppedFrames;
    revisited.offset = -1;
    return revisited;
  }
  ++stats_.revisits;
  const int32_t replaced = replaceRows_ ? replaceChanged(frame, at) : 0;
  if (at == frameBase_) {
    haveView_ = false;
    if (replaced > 0) {
      // The tail as it shows now is what the next step is measured from.
      std::swap(previous_, frame);
      std::swap(previousFeatures_, currentFeatures_);
    }
  } else {
    haveView_ = true;
    viewBase_ = at;
    std::swap(viewFeatures_, currentFeatures_);
  }
  revisited.offset = static_cast<int32_t>(frameBase_ - at);
  return revisited;
}

StepResult Stitcher::retake(Image frame) {
  if (!started_ || finished_ || !heldFrame_ || !fits(frame)) return StepResult{};
  ++stats_.framesSeen;
  computeFrameFeatures(frame, copyWidth_, currentFeatures_);
  const Bars b = bars(previousFeatures_, currentFeatures_);
  const Match m = measureStep(previousFeatures_, currentFeatures_, b);
  if (m.kind == MatchKind::Moved && m.offset > 0) {
    heldFrame_ = false;
    held_ = Image();
    ++stats_.droppedFrames;
    return step(frame, b, m);
  }
  // Still nothing to go by: the newer grab stands for the step.
  held_ = std::move(frame);
  std::swap(heldFeatures_, currentFeatures_);
  ++stats_.droppedFrames;
  StepResult result;
  result.kind = StepKind::Unmatched;
  return result;
}

StepResult Stitcher::step(Image& frame, const Bars& b, const Match& m) {
  const int32_t fh = frameHeight_;
  if (m.kind == MatchKind::Moved && m.offset == 0) {
    return end(StepKind::Unchanged, StitchEnd::Unchanged, 0);
  }
  Bars seen = b;
  if (m.kind == MatchKind::Moved && m.offset > 0) {
    // Rows at the bottom of the leading run that fit the move as well
    // (blank rows under the header) are not known to be header.
    const int32_t d = m.offset;
    while (seen.leading > 0 && seen.leading - 1 + d < frameHeight_ &&
           rowsMatch(currentFeatures_, seen.leading - 1, previousFeatures_, seen.leading - 1 + d)) {
      --seen.leading;
    }
  }
  StepResult result;
  if (m.kind == MatchKind::None) {
    // Before any estimate, the bars of a step without a measured move wait
    // until the frame goes in whole: blank rows beside them may pass for
    // bar, which a later step tells apart.
    if (headerRows_ >= 0) updateBars(seen);
    if (!m.ambiguous) ++unmatchedRun_;
    result.kind = StepKind::Unmatched;
    if (unmatchedRun_ < kMaxUnmatchedSteps) {
      // Held back until the next frame tells whether it belongs.
      heldFrame_ = true;
      heldBars_ = seen;
      held_ = std::move(frame);
      std::swap(heldFeatures_, currentFeatures_);
      return result;
    }
    if (headerRows_ < 0) updateBars(seen);
    if (!appendWhole(frame, currentFeatures_)) return end(StepKind::Limit, StitchEnd::Limit, 0);
    return end(StepKind::Unmatched, StitchEnd::Replaced, 0);
  }

  updateBars(seen);
  const int32_t d = m.offset;
  const int32_t heightBefore = static_cast<int32_t>(height());
  noteMasks(previousFeatures_, currentFeatures_, d, b.header, fh - b.footer);
  if (m.kind == MatchKind::Blank) {
    if (blankRunRows_ == 0) blankRunStart_ = heightBefore;
    blankRunRows_ += d;
    ++stats_.blankSteps;
  } else {
    blankRunRows_ = 0;
    predicted_ = d;
    stats_.offsets.push_back(d);
  }
  unmatchedRun_ = 0;
  const bool complete = appendMoved(frame, currentFeatures_, d, b.header, b.footer);
  if (!complete) return end(StepKind::Limit, StitchEnd::Limit, d);
  if (blankRunRows_ > kMaxBlankFrames * fh) {
    // Blank for longer than a document plausibly holds: the document ended
    // blank. The rows assumed since the run began go again.
    truncate(static_cast<int32_t>(height() - blankRunStart_));
    return end(StepKind::Unchanged, StitchEnd::Blank, 0);
  }
  result.kind = m.kind == MatchKind::Blank ? StepKind::Blank : StepKind::Moved;
  result.offset = d;
  return result;
}

bool Stitcher::appendRows(const Image& frame, int32_t from, int32_t to) {
  int32_t rows = to - from;
  bool complete = true;
  if (height() + rows > maxHeight_) {
    rows = static_cast<int32_t>(maxHeight_ - height());
    complete = false;
  }
  if (rows <= 0) return complete;
  const size_t stride = image_.stride();
  const size_t oldHeight = static_cast<size_t>(image_.height);
  try {
    image_.pixels.resize((oldHeight + static_cast<size_t>(rows)) * stride);
  } catch (const std::bad_alloc&) {
    // Out of memory ends the stitch like the height limit.
    return false;
  }
  const size_t copyBytes = static_cast<size_t>(copyWidth_) * 4;
  for (int32_t i = 0; i < rows; ++i) {
    uint8_t* dst = image_.pixels.data() + (oldHeight + static_cast<size_t>(i)) * stride;
    copyOpaque(dst, frame.row(from + i), copyWidth_);
    std::memset(dst + copyBytes, 0, stride - copyBytes);
  }
  image_.height += rows;
  return complete;
}

void Stitcher::truncate(int32_t rows) {
  if (rows <= 0) return;
  image_.height -= std::min(rows, image_.height);
  image_.pixels.resize(static_cast<size_t>(image_.height) * image_.stride());
}

Image Stitcher::finish() {
  // A held frame that nothing came to explain goes in whole.
  if (heldFrame_ && !finished_) commitHeld();
  finished_ = true;
  if (sink_ != nullptr && started_) {
    passOn(height());
    if (sinkFailed_) stats_.end = StitchEnd::SinkFailed;
    image_ = Image();
  }
  Image result = std::move(image_);
  image_ = Image();
  previous_ = Image();
  held_ = Image();
  heldFrame_ = false;
  previousFeatures_ = FrameFeatures();
  currentFeatures_ = FrameFeatures();
  heldFeatures_ = FrameFeatures();
  return result;
}

}  // namespace dcap
