// The plainest screen grabs on X11, as references for the add-on's
// CaptureScreenSync, each through MIT-SHM segments attached once:
//
//   bare      XShmGetImage of the whole root window into one reused segment:
//             the server's copy alone, into memory that stays hot
//   rotating  the same into one of ten segments in turn: the server's copy
//             into memory that is not hot, as a grab whose result lives on
//             (a Buffer that script holds) has to be
//   convert   bare, then the B, G, R, X pixels converted into R, G, B, 255 in
//             freshly malloc'd memory, freed again
//
// and the parts of a grab on their own, for telling where the time goes:
//
//   inplace   bare, then the pixels converted in place in the segment (one
//             thread): the server's copy plus the conversion pass
//   faults    no grab: a fresh anonymous mapping of the screen's size touched
//             once a page, then unmapped (the first-touch faults a grab into
//             new memory pays)
//   roundtrip no pixels: one request that the server answers (XSync)
//
//   DISPLAY=:1 bench_capture_baseline MODE
// then reads one count N a line on stdin and answers each with
//   median_ms M
// the median of N grabs (after two unmeasured ones); an empty line or end of
// input ends it. With `--once N` it measures once and prints the median.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Segment {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
};

bool attach(Display* d, int screen, int w, int h, Segment& s) {
  s.image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                            &s.info, w, h);
  if (s.image == nullptr || s.image->bits_per_pixel != 32) return false;
  s.info.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(s.image->bytes_per_line) * h, IPC_CREAT | 0600);
  if (s.info.shmid < 0) return false;
  s.info.shmaddr = s.image->data = static_cast<char*>(shmat(s.info.shmid, nullptr, 0));
  s.info.readOnly = False;
  XShmAttach(d, &s.info);
  XSync(d, False);
  shmctl(s.info.shmid, IPC_RMID, nullptr);
  // Touched once, so that no run pays the first page faults.
  std::memset(s.info.shmaddr, 0, static_cast<size_t>(s.image->bytes_per_line) * h);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "bare";
  if (mode != "bare" && mode != "rotating" && mode != "convert" && mode != "inplace" &&
      mode != "faults" && mode != "roundtrip") {
    std::fprintf(stderr,
                 "capture_baseline: mode must be bare, rotating, convert, inplace, faults or "
                 "roundtrip\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "capture_baseline: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  std::vector<Segment> segments(mode == "rotating" ? 10 : 1);
  for (Segment& s : segments) {
    if (!attach(d, screen, w, h, s)) {
      std::fprintf(stderr, "capture_baseline: needs MIT-SHM and a 32-bit screen\n");
      return 1;
    }
  }
  size_t next = 0;
  uint64_t checksum = 0;
  auto grab = [&] {
    if (mode == "roundtrip") {
      XSync(d, False);
      return;
    }
    if (mode == "faults") {
      const size_t bytes = static_cast<size_t>(w) * 4 * h;
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      auto* b = static_cast<uint8_t*>(p);
      for (size_t i = 0; i < bytes; i += 4096) b[i] = 1;
      checksum += b[bytes / 2];
      munmap(p, bytes);
      return;
    }
    Segment& s = segments[next];
    next = (next + 1) % segments.size();
    XShmGetImage(d, RootWindow(d, screen), s.image, 0, 0, AllPlanes);
    if (mode == "inplace") {
      for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(s.image->data +
                                                static_cast<size_t>(y) * s.image->bytes_per_line);
        for (int x = 0; x < w; ++x) {
          const uint32_t v = row[x];
          row[x] = 0xFF000000u | ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
        }
      }
      checksum += static_cast<uint8_t>(s.image->data[0]);
      return;
    }
    if (mode != "convert") {
      checksum += static_cast<uint8_t>(s.image->data[0]);
      return;
    }
    const size_t stride = static_cast<size_t>(w) * 4;
    auto* out = static_cast<uint8_t*>(std::malloc(stride * h));
    for (int y = 0; y < h; ++y) {
      const auto* src = reinterpret_cast<const uint32_t*>(
          s.image->data + static_cast<size_t>(y) * s.image->bytes_per_line);
      auto* dst = reinterpret_cast<uint32_t*>(out + y * stride);
      for (int x = 0; x < w; ++x) {
        const uint32_t v = src[x];  // 0xXXRRGGBB
        dst[x] = 0xFF000000u | ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
      }
    }
    checksum += out[(h / 2) * stride + 4 * (w / 2)];
    std::free(out);
  };
  auto measure = [&](int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs + 2; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      grab();
      const auto t1 = std::chrono::steady_clock::now();
      if (i >= 2) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  };

  if (argc > 3 && std::string(argv[2]) == "--once") {
    std::printf("median_ms %.4f\n", measure(std::max(1, std::atoi(argv[3]))));
  } else {
    std::string line;
    while (std::getline(std::cin, line) && !line.empty()) {
      std::printf("median_ms %.4f\n", measure(std::max(1, std::atoi(line.c_str()))));
      std::fflush(stdout);
    }
  }
  std::fprintf(stderr, "capture_baseline %s %dx%d (check %llu)\n", mode.c_str(), w, h,
               static_cast<unsigned long long>(checksum));
  for (Segment& s : segments) {
    XShmDetach(d, &s.info);
    shmdt(s.info.shmaddr);
    s.image->data = nullptr;
    XDestroyImage(s.image);
  }
  XCloseDisplay(d);
  return 0;
}
