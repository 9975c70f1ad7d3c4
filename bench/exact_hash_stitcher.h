// The stitch as it was before tolerant matching: rows compared by exact
// 64-bit hashes, sticky bars as the running minimum of equal leading and
// trailing rows. Kept for bench/stitch_bench.cc only, as the baseline that
// the measured stitch is timed against in the same run.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/image.h"
#include "strata/core/stitcher.h"

namespace dcap {
namespace exact_hash {

struct RowSignatures {
  std::vector<uint64_t> hash;
  std::vector<uint8_t> informative;  // 1 when the row is not one flat colour
};

// An overlap must have at least this many rows, and at least an eighth of
// the body, to verify an offset.
constexpr int32_t kMinOverlapRows = 16;
// Mismatching rows tolerated in an overlap of n rows: max(32, n / 8), but
// never more than half of it.
constexpr int32_t kMinTolerance = 32;
// A positive offset needs this many matching informative rows, and at least
// as many as it has mismatching rows (wrong offsets match next to none).
constexpr int32_t kMinInformativeMatches = 8;
// Candidates whose mismatches are within this many rows of the best are
// near-ties.
constexpr int32_t kTieSlack = 2;
// Signatures that occur more often than this in a frame (repeated rows)
// do not vote.
constexpr size_t kMaxVotesPerRow = 8;
// Offsets verified besides 0 and the prediction.
constexpr size_t kVotedCandidates = 5;

inline int32_t tolerance(int32_t overlap) {
  return std::min(overlap / 2, std::max(kMinTolerance, overlap / 8));
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

inline uint64_t finalMix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

// Hash of `bytes` bytes (a whole number of pixels, at least one) in four
// independent lanes, and whether every pixel equals the first.
inline uint64_t hashRow(const uint8_t* p, size_t bytes, bool& uniform) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t a = 0x243F6A8885A308D3ull;
  uint64_t b = 0x13198A2E03707344ull;
  uint64_t c = 0xA4093822299F31D0ull;
  uint64_t d = 0x082EFA98EC4E6C89ull;
  uint32_t first;
  std::memcpy(&first, p, 4);
  const uint64_t pattern = first | (static_cast<uint64_t>(first) << 32);
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const uint64_t w0 = load64(p + i);
    const uint64_t w1 = load64(p + i + 8);
    const uint64_t w2 = load64(p + i + 16);
    const uint64_t w3 = load64(p + i + 24);
    diff |= (w0 ^ pattern) | (w1 ^ pattern) | (w2 ^ pattern) | (w3 ^ pattern);
    a = (a ^ w0) * kMul;
    b = (b ^ w1) * kMul;
    c = (c ^ w2) * kMul;
    d = (d ^ w3) * kMul;
  }
  for (; i + 8 <= bytes; i += 8) {
    const uint64_t w = load64(p + i);
    diff |= w ^ pattern;
    a = (a ^ w) * kMul;
  }
  if (i < bytes) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    diff |= w ^ first;
    b = (b ^ w) * kMul;
  }
  uniform = diff == 0;
  return finalMix(a ^ rotl(b, 17) ^ rotl(c, 31) ^ rotl(d, 47) ^ bytes);
}

inline void computeRowSignatures(const Image& frame, int32_t columns, RowSignatures& out) {
  const int32_t rows = frame.height;
  out.hash.resize(static_cast<size_t>(std::max(rows, 0)));
  out.informative.resize(out.hash.size());
  const size_t bytes = static_cast<size_t>(std::clamp(columns, 0, frame.width)) * 4;
  for (int32_t y = 0; y < rows; ++y) {
    bool uniform = true;
    out.hash[y] = bytes == 0 ? 0 : hashRow(frame.row(y), bytes, uniform);
    out.informative[y] = uniform ? 0 : 1;
  }
}

class ExactHashStitcher {
 public:
  ExactHashStitcher(int32_t frameWidth, int32_t frameHeight, int32_t maxHeight = kMaxImageHeight);
  ExactHashStitcher(const ExactHashStitcher&) = delete;
  Stitcher& operator=(const ExactHashStitcher&) = delete;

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

ExactHashStitcher::ExactHashStitcher(int32_t frameWidth, int32_t frameHeight, int32_t maxHeight)
    : frameWidth_(frameWidth),
      frameHeight_(frameHeight),
      copyWidth_(frameWidth - kRightCrop),
      maxHeight_(std::max(maxHeight, 1)) {}

inline bool ExactHashStitcher::fits(const Image& frame) const {
  return frame.width == frameWidth_ && frame.height == frameHeight_ &&
         frame.pixels.size() >= frame.stride() * static_cast<size_t>(frame.height);
}

inline bool ExactHashStitcher::start(Image frame0) {
  if (started_ || finished_ || !frameSizeUsable(frameWidth_, frameHeight_) || !fits(frame0)) {
    return false;
  }
  started_ = true;
  image_ = Image(frameWidth_, 0);
  previous_ = std::move(frame0);
  computeRowSignatures(previous_, copyWidth_, previousRows_);
  ++stats_.framesSeen;
  ++stats_.framesUsed;
  // Headroom for a few steps before the image first grows.
  try {
    image_.pixels.reserve(image_.stride() *
                          static_cast<size_t>(std::min(2 * frameHeight_, maxHeight_)));
  } catch (const std::bad_alloc&) {
  }
  tailRows_ = frameHeight_;
  if (!appendRows(previous_, 0, frameHeight_)) {
    finished_ = true;
    stats_.end = StitchEnd::Limit;
  }
  return true;
}

inline StepResult ExactHashStitcher::end(StepKind kind, StitchEnd why, int32_t offset) {
  finished_ = true;
  stats_.end = why;
  StepResult result;
  result.kind = kind;
  result.offset = offset;
  result.finished = true;
  return result;
}

inline StepResult ExactHashStitcher::add(Image frame) {
  if (!started_ || finished_ || !fits(frame)) return StepResult{};
  ++stats_.framesSeen;
  if (framesEqual(previous_, frame)) return end(StepKind::Unchanged, StitchEnd::Unchanged, 0);

  computeRowSignatures(frame, copyWidth_, currentRows_);
  const std::vector<uint64_t>& prev = previousRows_.hash;
  const std::vector<uint64_t>& cur = currentRows_.hash;
  const int32_t fh = frameHeight_;
  int32_t leading = 0;
  while (leading < fh && prev[leading] == cur[leading]) ++leading;
  int32_t trailing = 0;
  while (trailing < fh - leading && prev[fh - 1 - trailing] == cur[fh - 1 - trailing]) {
    ++trailing;
  }

  int32_t header = headerRun_ < 0 ? leading : std::min(headerRun_, leading);
  int32_t footer = footerRun_ < 0 ? trailing : std::min(footerRun_, trailing);
  if (header + footer > fh - fh / 4) {
    header = std::min(header, fh / 4);
    footer = std::min(footer, fh / 4);
  }

  const Match match = measure(header, fh - footer);
  if (match.found && match.offset == 0) {
    return end(StepKind::Unchanged, StitchEnd::Unchanged, 0);
  }

  // Every step with static bars shows them among its equal rows, so both
  // counts bound the bars from above.
  headerRun_ = headerRun_ < 0 ? leading : std::min(headerRun_, leading);
  footerRun_ = footerRun_ < 0 ? trailing : std::min(footerRun_, trailing);
  stats_.headerRows = headerRun_;
  stats_.footerRows = footerRun_;

  // Drop the previous frame's footer from the end of the image, then append
  // what follows it in this frame: for a move of d rows the rows from
  // fh - footer - d on, for an unmatched step everything below the header.
  const int32_t cut = std::min(footer, tailRows_);
  truncate(cut);
  const int32_t from = match.found ? fh - cut - match.offset : header;
  if (match.found) {
    predicted_ = match.offset;
    unmatchedRun_ = 0;
    stats_.offsets.push_back(match.offset);
  } else {
    ++unmatchedRun_;
    ++stats_.unmatchedSteps;
  }
  const bool complete = appendRows(frame, from, fh);
  tailRows_ = fh - from;
  ++stats_.framesUsed;
  std::swap(previous_, frame);
  std::swap(previousRows_, currentRows_);

  const int32_t offset = match.found ? match.offset : 0;
  if (!complete) return end(StepKind::Limit, StitchEnd::Limit, offset);
  StepResult result;
  result.kind = match.found ? StepKind::Moved : StepKind::Unmatched;
  result.offset = offset;
  if (unmatchedRun_ >= kMaxUnmatchedSteps) {
    finished_ = true;
    stats_.end = StitchEnd::Replaced;
    result.finished = true;
  }
  return result;
}

inline ExactHashStitcher::Match ExactHashStitcher::measure(int32_t bodyTop, int32_t bodyEnd) {
  const int32_t body = bodyEnd - bodyTop;
  const int32_t minOverlap = std::max(kMinOverlapRows, body / 8);
  const int32_t maxOffset = body - minOverlap;

  std::array<int32_t, kVotedCandidates + 2> candidates;
  size_t count = 0;
  candidates[count++] = 0;
  if (predicted_ >= 1 && predicted_ <= maxOffset) candidates[count++] = predicted_;

  if (maxOffset >= 1) {
    const std::vector<uint64_t>& prev = previousRows_.hash;
    const std::vector<uint64_t>& cur = currentRows_.hash;
    sortedRows_.clear();
    for (int32_t p = bodyTop; p < bodyEnd; ++p) {
      if (previousRows_.informative[p]) sortedRows_.emplace_back(prev[p], p);
    }
    std::sort(sortedRows_.begin(), sortedRows_.end());
    votes_.assign(static_cast<size_t>(maxOffset) + 1, 0);
    for (int32_t r = bodyTop; r < bodyEnd; ++r) {
      if (!currentRows_.informative[r]) continue;
      auto range = std::equal_range(
          sortedRows_.begin(), sortedRows_.end(), std::make_pair(cur[r], int32_t{0}),
          [](const std::pair<uint64_t, int32_t>& x, const std::pair<uint64_t, int32_t>& y) {
            return x.first < y.first;
          });
      if (static_cast<size_t>(range.second - range.first) > kMaxVotesPerRow) continue;
      for (auto it = range.first; it != range.second; ++it) {
        const int32_t d = it->second - r;
        if (d >= 1 && d <= maxOffset) ++votes_[d];
      }
    }
    // The offsets with the most votes.
    std::array<int32_t, kVotedCandidates> best{};
    size_t bestCount = 0;
    for (int32_t d = 1; d <= maxOffset; ++d) {
      const int32_t v = votes_[d];
      if (v == 0) continue;
      if (bestCount < kVotedCandidates) {
        best[bestCount++] = d;
      } else if (v > votes_[best[bestCount - 1]]) {
        best[bestCount - 1] = d;
      } else {
        continue;
      }
      for (size_t k = bestCount - 1; k > 0 && votes_[best[k]] > votes_[best[k - 1]]; --k) {
        std::swap(best[k], best[k - 1]);
      }
    }
    for (size_t k = 0; k < bestCount; ++k) {
      if (best[k] != predicted_) candidates[count++] = best[k];
    }
  }

  int32_t mismatches[kVotedCandidates + 2];
  int32_t fewest = -1;
  for (size_t k = 0; k < count; ++k) {
    mismatches[k] = verify(candidates[k], bodyTop, bodyEnd);
    if (mismatches[k] >= 0 && (fewest < 0 || mismatches[k] < fewest)) fewest = mismatches[k];
  }
  Match match;
  if (fewest < 0) return match;
  // Near-ties go to the offset closest to the last step's (0 before the
  // first move) from below, else to the smallest one above it: a window
  // scrolls by at most its usual step, less when the end of the document
  // cuts the step short.
  auto better = [this](int32_t a, int32_t b) {
    const bool aAbove = a > predicted_;
    const bool bAbove = b > predicted_;
    if (aAbove != bAbove) return !aAbove;
    return aAbove ? a < b : a > b;
  };
  for (size_t k = 0; k < count; ++k) {
    if (mismatches[k] < 0 || mismatches[k] > fewest + kTieSlack) continue;
    if (!match.found || better(candidates[k], match.offset)) {
      match.found = true;
      match.offset = candidates[k];
    }
  }
  return match;
}

inline int32_t ExactHashStitcher::verify(int32_t d, int32_t bodyTop, int32_t bodyEnd) const {
  const int32_t overlap = bodyEnd - bodyTop - d;
  if (overlap <= 0) return -1;
  const int32_t allowed = tolerance(overlap);
  const std::vector<uint64_t>& prev = previousRows_.hash;
  const std::vector<uint64_t>& cur = currentRows_.hash;
  int32_t mismatching = 0;
  int32_t informativeMatches = 0;
  for (int32_t r = bodyTop; r < bodyEnd - d; ++r) {
    if (cur[r] == prev[r + d]) {
      informativeMatches += currentRows_.informative[r];
    } else if (++mismatching > allowed) {
      return -1;
    }
  }
  if (d > 0 && informativeMatches < std::max(kMinInformativeMatches, mismatching)) {
    return -1;
  }
  return mismatching;
}

inline bool ExactHashStitcher::appendRows(const Image& frame, int32_t from, int32_t to) {
  int32_t rows = to - from;
  bool complete = true;
  if (image_.height + rows > maxHeight_) {
    rows = maxHeight_ - image_.height;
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
    std::memcpy(dst, frame.row(from + i), copyBytes);
    for (size_t x = 3; x < copyBytes; x += 4) dst[x] = 0xFF;
    std::memset(dst + copyBytes, 0, stride - copyBytes);
  }
  image_.height += rows;
  return complete;
}

inline void ExactHashStitcher::truncate(int32_t rows) {
  if (rows <= 0) return;
  image_.height -= std::min(rows, image_.height);
  image_.pixels.resize(static_cast<size_t>(image_.height) * image_.stride());
}

inline Image ExactHashStitcher::finish() {
  finished_ = true;
  Image result = std::move(image_);
  image_ = Image();
  previous_ = Image();
  previousRows_ = RowSignatures();
  currentRows_ = RowSignatures();
  return result;
}

}  // namespace exact_hash
}  // namespace dcap
