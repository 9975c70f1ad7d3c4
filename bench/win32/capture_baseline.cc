// The plain GDI way to grab the screen into R, G, B, A pixels, as the
// reference for the add-on's captures on Windows: BitBlt from the screen's
// device context into a compatible bitmap, GetDIBits of top-down 32-bit
// rows, and a per-pixel loop that swaps red and blue and sets alpha. Also
// times the backend's desktop::captureScreen in the same process.
//
//   capture_baseline.exe [runs]
// prints one line per method: NAME runs R median_ms M mean_ms A
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "common/desktop.h"

namespace {

// Each grab returns fresh memory, as a capture handed to a caller does.
bool plainGdiGrab() {
  const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(memory, bitmap);
  const bool copied = BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY) != FALSE;
  SelectObject(memory, old);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  const size_t length = static_cast<size_t>(w) * h * 4;
  auto* out = static_cast<uint8_t*>(std::malloc(length));
  if (out == nullptr) return false;
  const int rows = GetDIBits(memory, bitmap, 0, h, out, &info, DIB_RGB_COLORS);
  for (size_t i = 0; i < length; i += 4) {
    std::swap(out[i], out[i + 2]);
    out[i + 3] = 255;
  }
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  std::free(out);
  return copied && rows == h;
}

template <typename F>
void timeIt(const char* name, int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs + 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!f()) {
      std::printf("%s failed\n", name);
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (i >= 3) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
  std::printf("%s runs %d median_ms %.2f mean_ms %.2f\n", name, runs, ms[ms.size() / 2], mean);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::printf("screen %dx%d\n", GetSystemMetrics(SM_CXVIRTUALSCREEN),
              GetSystemMetrics(SM_CYVIRTUALSCREEN));
  timeIt("gdi_baseline", runs, plainGdiGrab);
  timeIt("backend_captureScreen", runs, [&] {
    dcap::PixelBlock block;
    std::string error;
    const bool ok = dcap::desktop::captureScreen("", block, error);
    std::free(block.data);
    return ok;
  });
  return 0;
}
