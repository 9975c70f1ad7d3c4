// Times the pixel side of a macOS capture (platform/macos/macos_bitmap.cc):
// the one copy of the bitmap's bytes into the Buffer's block, with the byte
// order converted, and the channel step; against a baseline of malloc and
// memcpy of the same bytes (the least a copy can cost) in the same run.
//
//   bench_macos_capture_copy [runs]      (default 15; the median run is reported)
//
// The bitmap is a 5K display's desktop, 5120 x 2880 pixels with rows padded
// to a multiple of 64 bytes plus 64, in the window server's usual order
// (B, G, R, A in memory) and in A, R, G, B.
// Target: copy and channel step together at most 2x the baseline.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/macos/macos_bitmap.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace dcap::macos;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double timeMs(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

volatile uint8_t sink;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int64_t width = 5120, height = 2880, stride = width * 4 + 64;
  std::vector<uint8_t> bitmap(static_cast<size_t>(stride * height));
  for (size_t i = 0; i < bitmap.size(); ++i)
    bitmap[i] = static_cast<uint8_t>(i * 2654435761u >> 13);

  BitmapLayout layout;
  layout.pixelsWide = width;
  layout.pixelsHigh = height;
  layout.bitsPerSample = 8;
  layout.samplesPerPixel = 4;
  layout.bitsPerPixel = 32;
  layout.bytesPerRow = stride;
  layout.bytesPerPlane = stride * height;

  const size_t count = bitmap.size();
  std::vector<double> base, bgra, argb;
  for (int r = 0; r < runs; ++r) {
    base.push_back(timeMs([&] {
      auto* block = static_cast<uint8_t*>(std::malloc(count));
      std::memcpy(block, bitmap.data(), count);
      sink = block[count / 2];
      std::free(block);
    }));
    for (auto [format, times] : {std::pair<unsigned long, std::vector<double>*>{
                                     kFormatAlphaFirst | kFormat32BitLittleEndian, &bgra},
                                 {kFormatAlphaFirst, &argb}}) {
      layout.format = format;
      times->push_back(timeMs([&] {
        uint8_t* block = nullptr;
        const int64_t n = copyBitmapBlock(bitmap.data(), layout, &block, nullptr);
        channelStep(block, static_cast<size_t>(n));
        sink = block[count / 2];
        std::free(block);
      }));
    }
  }
  const double b = median(base), x = median(bgra), y = median(argb);
  std::printf("macOS capture copy, %lldx%lld, stride %lld (%.1f MB), median of %d runs\n",
              static_cast<long long>(width), static_cast<long long>(height),
              static_cast<long long>(stride), count / 1e6, runs);
  std::printf("  baseline malloc+memcpy        %7.2f ms\n", b);
  std::printf("  B,G,R,A: copy + channel step  %7.2f ms  (%.2fx baseline)\n", x, x / b);
  std::printf("  A,R,G,B: copy + channel step  %7.2f ms  (%.2fx baseline)\n", y, y / b);
  std::printf("  target: at most 2x baseline: %s\n", std::max(x, y) / b <= 2 ? "met" : "NOT met");
  return 0;
}
