#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/conversion_pool.h"
#include "common/image.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_pixel_format.h"
#include "platform/x11/x11_shm_pool.h"

namespace dcap {
namespace x11 {

namespace {

// Reads of at least this many bytes are split into bands that are converted
// while the next band is read; smaller ones are converted in one go.
constexpr size_t kBandBytes = 1 << 20;
constexpr int kMaxBands = 32;
// Bands of a grab into a pooled block, converted in place as the server
// goes on with the next ones: small, so that little conversion is left
// once the server has copied the last band; their requests cost no round
// trips of their own.
constexpr size_t kBlockBandBytes = 512 << 10;

int blockBands(size_t length) {
  return static_cast<int>(
      std::min<size_t>(4 * kMaxBands, std::max<size_t>(1, length / kBlockBandBytes)));
}

// Fills the part of a width x height destination that lies outside the
// inner rectangle with opaque black.
void fillOutside(uint8_t* dst, size_t stride, int32_t width, int32_t height, int32_t innerX,
                 int32_t innerY, int32_t innerW, int32_t innerH) {
  static const uint8_t kBlack[4] = {0, 0, 0, 255};
  auto fill = [&](int32_t y, int32_t x0, int32_t x1) {
    uint8_t* p = dst + static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * 4;
    for (int32_t x = x0; x < x1; ++x, p += 4) std::memcpy(p, kBlack, 4);
  };
  for (int32_t y = 0; y < height; ++y) {
    if (y < innerY || y >= innerY + innerH || innerW <= 0) {
      fill(y, 0, width);
    } else {
      fill(y, 0, innerX);
      fill(y, innerX + innerW, width);
    }
  }
}

// Takes one band's reply of a pipelined grab. After a band has failed, the
// replies still to come are only discarded and `ok` stays false.
bool bandArrived(xcb_connection_t* xc, xcb_shm_get_image_cookie_t cookie, bool& ok) {
  if (!ok) {
    xcb_discard_reply(xc, cookie.sequence);
    return false;
  }
  xcb_generic_error_t* error = nullptr;
  xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(xc, cookie, &error);
  ok = reply != nullptr && error == nullptr;
  std::free(reply);
  std::free(error);
  return ok;
}

// Converts all of `image` into `dst`, in row chunks spread over the pool
// when it is large.
void convertWhole(const PixelFormat& format, XImage* image, uint8_t* dst, size_t dstStride) {
  const size_t bytes = static_cast<size_t>(image->bytes_per_line) * image->height;
  ConversionPool& pool = ConversionPool::instance();
  const int chunks = bytes < kBandBytes ? 1 : static_cast<int>(pool.workers()) + 1;
  if (chunks <= 1) {
    format.convert(image, 0, image->height, dst, dstStride);
    return;
  }
  ConversionPool::Batch batch;
  const int rows = (image->height + chunks - 1) / chunks;
  for (int y = rows; y < image->height; y += rows) {
    const int end = std::min(image->height, y + rows);
    pool.submit(batch, [&format, image, y, end, dst, dstStride] {
      format.convert(image, y, end, dst + static_cast<size_t>(y) * dstStride, dstStride);
    });
  }
  format.convert(image, 0, std::min(rows, image->height), dst, dstStride);
  batch.wait();
}

}  // namespace

struct ScreenGrabber::State {
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = 0;

  // The shared segment, kept attached and grown to the largest request.
  XShmSegmentInfo shm{};
  bool attached = false;
  size_t capacity = 0;
  bool shmUsable = true;
  bool blocksUsable = true;  // the server can attach the pool's blocks

  bool grabIntoBlock(Connection& c, int x, int y, int w, int h, PixelBlock& out);

  void releaseSegment(Connection& c) {
    if (!attached) return;
    if (!c.broken()) XShmDetach(c.display(), &shm);
    shmdt(shm.shmaddr);
    attached = false;
    capacity = 0;
  }

  // Makes the segment hold at least `bytes`. False when shared memory cannot
  // be used with this server (it is then not tried again).
  bool reserve(Connection& c, size_t bytes) {
    if (attached && capacity >= bytes) return true;
    releaseSegment(c);
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    const size_t size = (bytes + page - 1) / page * page;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    shm.shmid = id;
    shm.shmaddr = static_cast<char*>(addr);
    shm.readOnly = False;
    int code;
    {
      ErrorTrap trap(c);
      XShmAttach(c.display(), &shm);
      code = trap.errorCode();  // syncs: the server has attached (or refused) now
    }
    // Marked for removal at once: the segment goes away with the last
    // detach, even if this process dies without cleaning up.
    shmctl(id, IPC_RMID, nullptr);
    if (code != 0) {
      shmdt(addr);
      shmUsable = false;  // a server that cannot reach our memory (remote, other namespace)
      return false;
    }
    attached = true;
    capacity = size;
    return true;
  }

  // Reads the screen rectangle through the shared segment, band by band,
  // each band converted on the pool while the next one is read. False when
  // shared memory failed; nothing of `dst` is then reliable.
  bool readShared(Connection& c, int x, int y, int w, int h, uint8_t* dst, size_t dstStride) {
    Display* d = c.display();
    // The headers carry no pixels and cost no request.
    XImage* probe = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                    static_cast<unsigned>(w), 1);
    if (probe == nullptr) {
      shmUsable = false;
      return false;
    }
    const size_t rowBytes = static_cast<size_t>(probe->bytes_per_line);
    const size_t total = rowBytes * static_cast<size_t>(h);
    if (!reserve(c, total)) {
      XDestroyImage(probe);
      return false;
    }
    probe->data = shm.shmaddr;
    const PixelFormat format(d, visual, colormap, *probe);
    probe->data = nullptr;
    XDestroyImage(probe);

    const int bands =
        static_cast<int>(std::min<size_t>(kMaxBands, std::max<size_t>(1, total / kBandBytes)));
    const int rowsPerBand = (h + bands - 1) / bands;
    ConversionPool& pool = ConversionPool::instance();
    ConversionPool::Batch batch;
    std::vector<XImage*> images;
    bool ok = true;
    // Each band has its own place in the segment, so the server writing the
    // next one never overwrites pixels that are still being converted. The
    // requests go out at once; each band is converted on the pool as soon as
    // its reply is in, while the server copies the next ones.
    for (int top = 0; top < h && ok; top += rowsPerBand) {
      const int rows = std::min(rowsPerBand, h - top);
      XImage* band = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                     &shm, static_cast<unsigned>(w), static_cast<unsigned>(rows));
      if (band == nullptr) {
        ok = false;
        break;
      }
      band->data = shm.shmaddr + static_cast<size_t>(top) * rowBytes;
      images.push_back(band);
    }
    XFlush(d);  // the attach, if any, goes first
    xcb_connection_t* xc = XGetXCBConnection(d);
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    if (ok) {
      cookies.reserve(images.size());
      for (int top = 0; top < h; top += rowsPerBand) {
        const int rows = std::min(rowsPerBand, h - top);
        cookies.push_back(xcb_shm_get_image(
            xc, static_cast<xcb_drawable_t>(c.root()), static_cast<int16_t>(x),
            static_cast<int16_t>(y + top), static_cast<uint16_t>(w), static_cast<uint16_t>(rows),
            ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_shm_seg_t>(shm.shmseg),
            static_cast<uint32_t>(static_cast<size_t>(top) * rowBytes)));
      }
      xcb_flush(xc);
    }
    size_t k = 0;
    for (int top = 0; top < h && k < cookies.size(); top += rowsPerBand, ++k) {
      const int rows = std::min(rowsPerBand, h - top);
      if (!bandArrived(xc, cookies[k], ok)) continue;
      XImage* band = images[k];
      uint8_t* out = dst + static_cast<size_t>(top) * dstStride;
      if (bands == 1) {
        format.convert(band, 0, rows, out, dstStride);
      } else {
        pool.submit(batch, [&format, band, rows, out, dstStride] {
          format.convert(band, 0, rows, out, dstStride);
        });
      }
    }
    batch.wait();
    for (XImage* image : images) {
      image->data = nullptr;  // the segment's memory is not the image's to free
      XDestroyImage(image);
    }
    return ok;
  }
};

namespace {

void sendDetaches(Connection& c) {
  for (ShmSeg segment : SharedBlockPool::instance().takeDetaches(c.serial())) {
    XShmSegmentInfo gone{};
    gone.shmseg = segment;
    XShmDetach(c.display(), &gone);
  }
}

}  // namespace

void ScreenGrabber::sendPendingDetaches() {
  if (connection_.broken()) return;
  sendDetaches(connection_);
  XFlush(connection_.display());
}

bool ScreenGrabber::State::grabIntoBlock(Connection& c, int x, int y, int w, int h,
                                         PixelBlock& out) {
  Display* d = c.display();
  SharedBlockPool& blocks = SharedBlockPool::instance();
  sendDetaches(c);
  // The block is converted in place, so the server's rows must be the
  // block's rows: 32-bit B, G, R, X pixels without padding.
  XImage* probe = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                  static_cast<unsigned>(w), 1);
  if (probe == nullptr) return false;
  const size_t stride = static_cast<size_t>(w) * 4;
  bool fits = static_cast<size_t>(probe->bytes_per_line) == stride;
  // The format is read from the header alone; the probe has no pixels.
  if (fits) fits = PixelFormat(d, visual, colormap, *probe).kind == PixelFormat::kBgrx;
  XDestroyImage(probe);
  if (!fits) return false;

  const size_t length = stride * static_cast<size_t>(h);
  SharedBlockPool::Block* block = blocks.acquire(length);
  if (block == nullptr) return false;
  XShmSegmentInfo info{};
  info.shmid = block->shmid;
  info.shmaddr = reinterpret_cast<char*>(block->addr);
  info.readOnly = False;
  bool attached = false;
  for (const auto& a : block->attachments) {
    if (a.connection == c.serial()) {
      info.shmseg = a.segment;
      attached = true;
    }
  }
  if (!attached) {
    int code;
    {
      ErrorTrap trap(c);
      XShmAttach(d, &info);
      code = trap.errorCode();  // syncs
    }
    if (code != 0) {
      blocks.giveBack(block);
      blocksUsable = false;  // this server cannot reach our segments
      return false;
    }
    block->attachments.push_back({c.serial(), info.shmseg});
  }

  // Band by band, every request sent at once: the server copies the bands
  // one after the other without waiting for us, and each band is converted
  // in place as soon as its reply says it is there, while the server writes
  // the next ones. Only the last, small band's conversion follows the copy.
  XFlush(d);  // the attach, if any, goes before the requests below
  xcb_connection_t* xc = XGetXCBConnection(d);
  const int bands = blockBands(length);
  const int rowsPerBand = (h + bands - 1) / bands;
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  cookies.reserve(static_cast<size_t>(bands));
  for (int top = 0; top < h; top += rowsPerBand) {
    const int rows = std::min(rowsPerBand, h - top);
    cookies.push_back(xcb_shm_get_image(
        xc, static_cast<xcb_drawable_t>(c.root()), static_cast<int16_t>(x),
        static_cast<int16_t>(y + top), static_cast<uint16_t>(w), static_cast<uint16_t>(rows), ~0u,
        XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_shm_seg_t>(info.shmseg),
        static_cast<uint32_t>(top * stride)));
  }
  xcb_flush(xc);
  bool ok = true;
  size_t k = 0;
  for (int top = 0; top < h; top += rowsPerBand, ++k) {
    const int rows = std::min(rowsPerBand, h - top);
    if (!bandArrived(xc, cookies[k], ok)) continue;
    uint8_t* rowsStart = block->addr + static_cast<size_t>(top) * stride;
    bgrxToRgba(rowsStart, stride, rowsStart, stride, w, rows);
  }
  if (!ok) {
    blocks.giveBack(block);
    return false;
  }
  out.data = block->addr;
  out.length = length;
  out.width = w;
  out.height = h;
  out.owner = &blocks;
  return true;
}

ScreenGrabber::ScreenGrabber(Connection& connection)
    : connection_(connection), state_(std::make_unique<State>()) {
  Display* d = connection.display();
  state_->visual = DefaultVisual(d, connection.screen());
  state_->depth = DefaultDepth(d, connection.screen());
  state_->colormap = DefaultColormap(d, connection.screen());
  state_->shmUsable = connection.hasShm();
}

ScreenGrabber::~ScreenGrabber() { state_->releaseSegment(connection_); }

bool ScreenGrabber::grab(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst,
                         size_t dstStride) {
  if (width <= 0 || height <= 0) return true;
  if (connection_.broken()) return false;
  const Size screen = connection_.screenSize();
  if (connection_.broken()) return false;
  return grab(x, y, width, height, dst, dstStride, screen);
}

bool ScreenGrabber::grab(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst,
                         size_t dstStride, const Size& screen) {
  if (width <= 0 || height <= 0) return true;
  if (connection_.broken()) return false;

  // The part of the request that lies on the screen; the root window cannot
  // be read past its edges.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{x} + width, screen.width);
  const int64_t y1 = std::min<int64_t>(int64_t{y} + height, screen.height);
  const int32_t innerX = static_cast<int32_t>(x0 - x), innerY = static_cast<int32_t>(y0 - y);
  const int32_t innerW = x1 > x0 ? static_cast<int32_t>(x1 - x0) : 0;
  const int32_t innerH = y1 > y0 ? static_cast<int32_t>(y1 - y0) : 0;
  if (innerW != width || innerH != height) {
    fillOutside(dst, dstStride, width, height, innerX, innerY, innerW, innerH);
  }
  if (innerW == 0 || innerH == 0) return true;

  State& s = *state_;
  uint8_t* out = dst + static_cast<size_t>(innerY) * dstStride + static_cast<size_t>(innerX) * 4;
  if (s.shmUsable && s.readShared(connection_, static_cast<int>(x0), static_cast<int>(y0), innerW,
                                  innerH, out, dstStride)) {
    return true;
  }
  if (connection_.broken()) return false;

  // Plain path: the pixels travel through the socket.
  Display* d = connection_.display();
  XImage* image;
  {
    ErrorTrap trap(connection_);
    image =
        XGetImage(d, connection_.root(), static_cast<int>(x0), static_cast<int>(y0),
                  static_cast<unsigned>(innerW), static_cast<unsigned>(innerH), AllPlanes, ZPixmap);
  }
  if (image == nullptr) return false;
  const PixelFormat format(d, s.visual, s.colormap, *image);
  convertWhole(format, image, out, dstStride);
  XDestroyImage(image);
  return true;
}

bool ScreenGrabber::grabDrawable(Drawable drawable, Visual* visual, int32_t width, int32_t height,
                                 uint8_t* dst, size_t dstStride) {
  if (width <= 0 || height <= 0 || connection_.broken()) return false;
  Display* d = connection_.display();
  XImage* image;
  {
    ErrorTrap trap(connection_);
    image = XGetImage(d, drawable, 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), AllPlanes, ZPixmap);
  }
  if (image == nullptr) return false;
  Visual* v = visual != nullptr ? visual : state_->visual;
  if (image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0) {
    // A pixmap's image names no visual: its pixels are the window's.
    image->red_mask = v->red_mask;
    image->green_mask = v->green_mask;
    image->blue_mask = v->blue_mask;
  }
  const PixelFormat format(d, v, state_->colormap, *image);
  convertWhole(format, image, dst, dstStride);
  XDestroyImage(image);
  return true;
}

bool ScreenGrabber::grabRect(const Rect& r, const Size& screen, PixelBlock& out) {
  const int32_t w = r.width(), h = r.height();
  if (connection_.broken() || w <= 0 || h <= 0) return false;
  State& s = *state_;
  const bool onScreen =
      r.left >= 0 && r.top >= 0 && r.right <= screen.width && r.bottom <= screen.height;
  if (onScreen && s.shmUsable && s.blocksUsable &&
      s.grabIntoBlock(connection_, r.left, r.top, w, h, out)) {
    return true;
  }
  if (connection_.broken()) return false;
  const size_t stride = static_cast<size_t>(w) * 4;
  const size_t length = stride * static_cast<size_t>(h);
  auto* data = static_cast<uint8_t*>(std::malloc(length));
  if (data == nullptr) return false;
  if (!grab(r.left, r.top, w, h, data, stride, screen)) {
    std::free(data);
    return false;
  }
  out.data = data;
  out.length = length;
  out.width = w;
  out.height = h;
  out.owner = nullptr;
  return true;
}

bool ScreenGrabber::grabScreen(const Size& screen, PixelBlock& out) {
  if (connection_.broken() || screen.width <= 0 || screen.height <= 0) return false;
  State& s = *state_;
  if (s.shmUsable && s.blocksUsable &&
      s.grabIntoBlock(connection_, 0, 0, screen.width, screen.height, out)) {
    return true;
  }
  if (connection_.broken()) return false;
  const size_t stride = static_cast<size_t>(screen.width) * 4;
  const size_t length = stride * static_cast<size_t>(screen.height);
  FreshBlocks& fresh = FreshBlocks::instance();
  PixelBlockOwner* owner = &fresh;
  uint8_t* data = fresh.allocate(length);
  if (data == nullptr) {
    owner = nullptr;
    data = static_cast<uint8_t*>(std::malloc(length));
  }
  if (data == nullptr) return false;
  if (!grab(0, 0, screen.width, screen.height, data, stride, screen)) {
    releasePixelMemory(data, owner);
    return false;
  }
  out.data = data;
  out.length = length;
  out.width = screen.width;
  out.height = screen.height;
  out.owner = owner;
  return true;
}

}  // namespace x11
}  // namespace dcap
