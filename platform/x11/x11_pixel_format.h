// How the pixels of the root window's images (and of window pixmaps) turn
// into R G B 255 for any depth and visual. Only the files of the X11 display
// layer include this header.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dcap {
namespace x11 {

// One colour channel of a TrueColor pixel: its mask and a table from the
// channel's value to 0..255.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  int bits = 0;
  std::vector<uint8_t> table;  // when bits <= 16

  Channel() = default;
  explicit Channel(unsigned long m) : mask(m) {
    if (mask == 0) return;
    shift = __builtin_ctzl(mask);
    bits = __builtin_popcountl(mask);
    if (bits <= 16) {
      const uint32_t max = (1u << bits) - 1;
      table.resize(static_cast<size_t>(max) + 1);
      for (uint32_t v = 0; v <= max; ++v) {
        table[v] = bits >= 8 ? static_cast<uint8_t>(v >> (bits - 8))
                             : static_cast<uint8_t>((v * 255 + max / 2) / max);
      }
    }
  }

  uint8_t operator()(unsigned long pixel) const {
    if (mask == 0) return 0;
    const unsigned long v = (pixel & mask) >> shift;
    return table.empty() ? static_cast<uint8_t>(v >> (bits - 8)) : table[v];
  }
};

// How the pixels of the root window's images turn into R G B 255: worked
// out once for a grab (a colour-mapped screen needs its colour table from
// the server), then used by any thread.
struct PixelFormat {
  enum Kind { kBgrx, kTrueColor, kMapped } kind = kTrueColor;
  int bitsPerPixel = 0;
  bool msbFirst = false;
  bool packed = false;  // 8, 16, 24 or 32 bits a pixel, read directly
  Channel red, green, blue;
  std::vector<XColor> colors;  // kMapped: the colour of each pixel value

  PixelFormat(Display* display, Visual* visual, Colormap colormap, const XImage& image);

  // Converts rows [y0, y1) of `image` into `dst` (which holds row y0).
  void convert(XImage* image, int y0, int y1, uint8_t* dst, size_t dstStride) const;
};

}  // namespace x11
}  // namespace dcap
