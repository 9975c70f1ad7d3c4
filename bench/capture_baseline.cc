// The plainest fast screen grab on X11, as the reference for the add-on's
// CaptureScreenSync: one MIT-SHM segment attached once, then for each run an
// XShmGetImage of the whole root window and a conversion of its B, G, R, X
// pixels into R, G, B, 255 in freshly malloc'd memory, which is then freed.
//
//   DISPLAY=:1 bench_capture_baseline [runs]
// prints: capture_baseline WIDTHxHEIGHT runs N median_ms M mean_ms A
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "capture_baseline: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XShmSegmentInfo shm{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                  nullptr, &shm, w, h);
  if (image == nullptr || image->bits_per_pixel != 32) {
    std::fprintf(stderr, "capture_baseline: needs MIT-SHM and a 32-bit screen\n");
    return 1;
  }
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);

  std::vector<double> ms;
  uint64_t checksum = 0;
  for (int i = 0; i < runs + 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    XShmGetImage(d, RootWindow(d, screen), image, 0, 0, AllPlanes);
    const size_t stride = static_cast<size_t>(w) * 4;
    auto* out = static_cast<uint8_t*>(std::malloc(stride * h));
    for (int y = 0; y < h; ++y) {
      const auto* src = reinterpret_cast<const uint32_t*>(image->data + static_cast<size_t>(y) *
                                                                            image->bytes_per_line);
      auto* dst = reinterpret_cast<uint32_t*>(out + y * stride);
      for (int x = 0; x < w; ++x) {
        const uint32_t v = src[x];  // 0xXXRRGGBB
        dst[x] = 0xFF000000u | ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    checksum += out[(h / 2) * stride + 4 * (w / 2)];
    std::free(out);
    if (i >= 3) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median =
      ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
  std::printf("capture_baseline %dx%d runs %d median_ms %.3f mean_ms %.3f (check %llu)\n", w, h,
              runs, median, mean, static_cast<unsigned long long>(checksum));
  XShmDetach(d, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
  return 0;
}
