// Figures for the stitch of a scrolling capture, on 1000 x 800 frames:
//  * framesEqual on two equal frames against a plain memcmp of the same bytes
//    (the comparison should run at memory speed: within 1.5x of memcmp);
//  * the band features of one frame alone;
//  * the displacement measurement and append of one frame (Stitcher::add;
//    target: median under 3 ms), beside the exact-hash stitch it replaced
//    (bench/exact_hash_stitcher.h) on the same frames in the same run: a
//    clean page at a steady step, and noisy frames with an animation and
//    random steps (where the exact-hash stitch fails, but still takes time).
// Usage: bench_stitch_bench [repetitions]  (CMake target bench_stitch_bench)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/exact_hash_stitcher.h"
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

  // Frames of the page: a steady step, then random steps with noise of up
  // to 2 levels in every channel and an animated block.
  const int32_t steady = std::min(reps, (kPageRows - kHeight) / kStep);
  std::vector<dcap::Image> clean;
  for (int32_t i = 0; i <= steady; ++i) clean.push_back(frameAt(page, i * kStep));
  std::vector<dcap::Image> noisy;
  {
    uint32_t state = 12345;
    int32_t top = 0;
    for (int32_t i = 0; top + kHeight <= kPageRows && i <= reps; ++i) {
      dcap::Image f = frameAt(page, top);
      for (int32_t y = 300; y < 500; ++y) {
        for (int32_t x = 200; x < 500; ++x)
          f.row(y)[4 * x] = static_cast<uint8_t>(mix(i * 7 + x) >> 8);
      }
      for (size_t p = 0; p < f.pixels.size(); ++p) {
        if (p % 4 == 3) continue;
        state = mix(state + static_cast<uint32_t>(p));
        f.pixels[p] = static_cast<uint8_t>(
            std::clamp(f.pixels[p] + static_cast<int32_t>(state % 5) - 2, 0, 255));
      }
      noisy.push_back(std::move(f));
      top += 10 + static_cast<int32_t>(mix(static_cast<uint32_t>(i) + 99) % 700);
    }
  }

  struct Figures {
    double median = 0;
    double p90 = 0;
    int32_t moved = 0;
    int32_t frames = 0;
  };
  auto run = [](auto& stitcher, const std::vector<dcap::Image>& frames, int32_t step) {
    stitcher.start(frames[0]);
    std::vector<double> us;
    Figures f;
    for (size_t i = 1; i < frames.size() && !stitcher.finished(); ++i) {
      dcap::Image next = frames[i];
      const auto t0 = Clock::now();
      const dcap::StepResult r = stitcher.add(std::move(next));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (r.kind == dcap::StepKind::Moved && (step == 0 || r.offset == step)) ++f.moved;
    }
    std::sort(us.begin(), us.end());
    f.frames = static_cast<int32_t>(us.size());
    f.median = us[us.size() / 2];
    f.p90 = us[us.size() * 9 / 10];
    stitcher.finish();
    return f;
  };
  auto print = [](const char* what, const Figures& now, const Figures& old) {
    std::printf(
        "%s\n  measured stitch:   median %7.1f us, p90 %7.1f us (%d of %d steps measured)\n"
        "  exact-hash stitch: median %7.1f us, p90 %7.1f us (%d of %d steps measured)\n"
        "  ratio of medians %.2f\n",
        what, now.median, now.p90, now.moved, now.frames, old.median, old.p90, old.moved,
        old.frames, now.median / old.median);
  };
  {
    dcap::Stitcher now(kWidth, kHeight);
    dcap::exact_hash::ExactHashStitcher old(kWidth, kHeight);
    const Figures a = run(now, clean, kStep);
    const Figures b = run(old, clean, kStep);
    char what[128];
    std::snprintf(what, sizeof what, "measure + append per frame, clean page, step %d:", kStep);
    print(what, a, b);
  }
  {
    dcap::Stitcher now(kWidth, kHeight);
    dcap::exact_hash::ExactHashStitcher old(kWidth, kHeight);
    const Figures a = run(now, noisy, 0);
    const Figures b = run(old, noisy, 0);
    print("measure + append per frame, noise 2 levels, animation, random steps 10-709:", a, b);
  }
  return sink == -1;
}
