/*
 * Works out once how an X image stores its pixels, then turns rows of it into R, G, B, 255 bytes.
 * The constructor picks one of three kinds from the image header and the visual, and only the
 * colour-mapped kind asks the server for anything. After that, convert reads the stored format
 * without changing it, so several threads can convert separate rows of one image at once.
 */
#include "platform/x11/x11_pixel_format.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

#include "common/image.h"

namespace dcap {
namespace x11 {

namespace {

inline unsigned long readPixel(const uint8_t* p, int bitsPerPixel, bool msbFirst) {
  switch (bitsPerPixel) {
    case 8:
      return p[0];
    case 16:
      return msbFirst ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0];
    case 24:
      return msbFirst ? (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2]
                      : (static_cast<unsigned long>(p[2]) << 16) | (p[1] << 8) | p[0];
    default:  // 32
      // The top byte is widened before the shift: as an int, 0x80 << 24 would turn negative and
      // set the upper half of a 64-bit long.
      return msbFirst ? (static_cast<unsigned long>(p[0]) << 24) |
                            (static_cast<unsigned long>(p[1]) << 16) | (p[2] << 8) | p[3]
                      : (static_cast<unsigned long>(p[3]) << 24) |
                            (static_cast<unsigned long>(p[2]) << 16) | (p[1] << 8) | p[0];
  }
}

bool hostIsLittleEndian() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

}  // namespace

PixelFormat::PixelFormat(Display* display, Visual* visual, Colormap colormap, const XImage& image) {
  bitsPerPixel = image.bits_per_pixel;
  msbFirst = image.byte_order == MSBFirst;
  packed = bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
  // These masks are the image's, not the visual's: an image with zero masks misses this fast path
  // unless the caller fills them in first.
  if (bitsPerPixel == 32 && msbFirst != hostIsLittleEndian() && image.red_mask == 0xFF0000 &&
      image.green_mask == 0xFF00 && image.blue_mask == 0xFF) {
    kind = kBgrx;  // the usual depth 24/32 layout: bytes B, G, R, X in memory
  } else if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
    kind = kTrueColor;
    red = Channel(visual->red_mask);
    green = Channel(visual->green_mask);
    blue = Channel(visual->blue_mask);
  } else {
    kind = kMapped;
    const int entries = std::max(1, visual->map_entries);
    colors.resize(static_cast<size_t>(entries));
    // XQueryColors looks up the pixel set in each entry, so index i ends up holding the colour of
    // pixel value i, as convert expects.
    for (int i = 0; i < entries; ++i) colors[i].pixel = static_cast<unsigned long>(i);
    XQueryColors(display, colormap, colors.data(), entries);
  }
}

void PixelFormat::convert(XImage* image, int y0, int y1, uint8_t* dst, size_t dstStride) const {
  const int w = image->width;
  const size_t srcStride = static_cast<size_t>(image->bytes_per_line);
  const auto* src = reinterpret_cast<const uint8_t*>(image->data);
  if (kind == kBgrx) {
    bgrxToRgba(src + static_cast<size_t>(y0) * srcStride, srcStride, dst, dstStride, w, y1 - y0);
    return;
  }
  // For 1 or 4 bits a pixel this is 0 and goes unused, as XGetPixel reads those.
  const int bytesPerPixel = bitsPerPixel / 8;
  for (int y = y0; y < y1; ++y) {
    uint8_t* d = dst + static_cast<size_t>(y - y0) * dstStride;
    const uint8_t* row = src + static_cast<size_t>(y) * srcStride;
    for (int x = 0; x < w; ++x, d += 4) {
      const unsigned long p =
          packed ? readPixel(row + static_cast<size_t>(x) * bytesPerPixel, bitsPerPixel, msbFirst)
                 : XGetPixel(image, x, y);
      if (kind == kTrueColor) {
        d[0] = red(p);
        d[1] = green(p);
        d[2] = blue(p);
      } else if (p < colors.size()) {
        // XColor channels have 16 bits and the high byte is kept: 0x8000 becomes 128.
        d[0] = static_cast<uint8_t>(colors[p].red >> 8);
        d[1] = static_cast<uint8_t>(colors[p].green >> 8);
        d[2] = static_cast<uint8_t>(colors[p].blue >> 8);
      } else {
        // A pixel value beyond the colour table turns black instead of reading past its end.
        d[0] = d[1] = d[2] = 0;
      }
      d[3] = 255;
    }
  }
}

}  // namespace x11
}  // namespace dcap
