// Figures for the stitch of a scrolling capture, on 1000 x 800 frames:
//  * framesEqual on two equal frames against a plain memcmp of the same bytes
//    (the comparison should run at memory speed: within 1.5x of memcmp);
//  * the displacement measurement and append of one frame (Stitcher::add on
//    a moving page; target under 3 ms), and the row signatures alone.
// Usage: bench_stitch_bench [repetitions]  (CMake target bench_stitch_bench)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/image.h"
#include "strata/core/stitcher.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kWidth = 1000;
constexpr int32_t kHeight = 800;
constexpr int32_t kPageRows = 12000;
constexpr int32_t kStep = 48;

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// Text-like page: 20-row lines, 14 rows of hashed ink in words, white gaps.
dcap::Image makePage() {
  dcap::Image page(kWidth, kPageRows);
  for (int32_t y = 0; y < kPageRows; ++y) {
    uint8_t* row = page.row(y);
    const int32_t line = y / 20;
    const bool ink = y % 20 >= 3 && y % 20 < 17;
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint32_t h =
          mix(static_cast<uint32_t>(x) * 0x9E3779B1u ^ mix(static_cast<uint32_t>(y)));
      const bool inWord = ink && ((x + line * 37) % 90) < 70 && (h & 3) == 0;
      const uint8_t v = inWord ? static_cast<uint8_t>(h >> 24 & 0x3F) : 0xFF;
      row[4 * x] = v;
      row[4 * x + 1] = v;
      row[4 * x + 2] = v;
      row[4 * x + 3] = 0xFF;
    }
  }
  return page;
}

dcap::Image frameAt(const dcap::Image& page, int32_t top) {
  dcap::Image frame(kWidth, kHeight);
  std::memcpy(frame.pixels.data(), page.row(top), frame.pixels.size());
  return frame;
}

template <typename F>
double medianMicros(int reps, F&& f) {
  std::vector<double> times;
  times.reserve(reps);
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  const dcap::Image page = makePage();
  const dcap::Image a = frameAt(page, 0);
  const dcap::Image b = frameAt(page, 0);
  volatile int sink = 0;

  const double equalUs = medianMicros(reps, [&] { sink = sink + dcap::framesEqual(a, b); });
  const double memcmpUs = medianMicros(reps, [&] {
    sink = sink + (std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0);
  });
  std::printf("framesEqual, equal %dx%d frames:  %8.1f us  (memcmp %8.1f us, ratio %.2f)\n", kWidth,
              kHeight, equalUs, memcmpUs, equalUs / memcmpUs);

  dcap::FrameFeatures features;
  const double featureUs = medianMicros(
      reps, [&] { dcap::computeFrameFeatures(a, kWidth - dcap::kRightCrop, features); });
  std::printf("band features of one frame:         %8.1f us\n", featureUs);

  // Frames of a page scrolled by kStep rows each; every add measures the
  // offset against the previous frame and appends the new rows.
  const int32_t frames = std::min(reps, (kPageRows - kHeight) / kStep);
  std::vector<dcap::Image> sequence;
  for (int32_t i = 0; i <= frames; ++i) sequence.push_back(frameAt(page, i * kStep));
  dcap::Stitcher stitcher(kWidth, kHeight);
  stitcher.start(sequence[0]);
  std::vector<double> addUs;
  int32_t moved = 0;
  for (int32_t i = 1; i <= frames; ++i) {
    dcap::Image next = sequence[i];
    const auto t0 = Clock::now();
    const dcap::StepResult step = stitcher.add(std::move(next));
    addUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (step.kind == dcap::StepKind::Moved && step.offset == kStep) ++moved;
  }
  std::sort(addUs.begin(), addUs.end());
  std::printf(
      "measure + append per frame (%d frames, step %d): median %.1f us, p90 %.1f us,"
      " worst %.1f us (%d of %d offsets right)\n",
      frames, kStep, addUs[addUs.size() / 2], addUs[addUs.size() * 9 / 10], addUs.back(), moved,
      frames);
  std::printf("  (the worst frames are those where the growing image moves to a larger block)\n");
  const dcap::Image image = stitcher.finish();
  std::printf("stitched image: %dx%d\n", image.width, image.height);
  return sink == -1;
}
