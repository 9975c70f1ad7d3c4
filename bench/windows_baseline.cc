// The plain Xlib way to list top-level windows, as the reference for the
// add-on's GetDesktopWindowBounds: XQueryTree on the root, then for every
// child XGetWindowAttributes and, for the viewable ones, XGetClassHint, each
// a round trip of its own.
//
//   DISPLAY=:1 bench_windows_baseline [runs]
// prints: windows_baseline windows N runs R median_ms M mean_ms A
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "windows_baseline: cannot open the display\n");
    return 1;
  }
  std::vector<double> ms;
  size_t listed = 0;
  for (int i = 0; i < runs + 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    listed = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
      for (unsigned int k = n; k-- > 0;) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[k], &a) || a.map_state != IsViewable ||
            a.c_class != InputOutput) {
          continue;
        }
        XClassHint hint{};
        if (XGetClassHint(d, children[k], &hint)) {
          XFree(hint.res_name);
          XFree(hint.res_class);
        }
        ++listed;
      }
      XFree(children);
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (i >= 3) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median =
      ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
  std::printf("windows_baseline windows %zu runs %d median_ms %.3f mean_ms %.3f\n", listed, runs,
              median, mean);
  XCloseDisplay(d);
  return 0;
}
