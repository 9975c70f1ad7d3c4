// The desktop of the capture add-on on Windows: the virtual screen's size,
// GDI grabs of it from screen point (0, 0) and the walk over the top-level
// windows. Windows has one interactive desktop per session, so the desktop
// name is ignored. Every call uses only the device contexts and bitmaps it
// makes itself: calls from several threads at once share nothing.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/desktop.h"
#include "common/image.h"
#include "platform/win32/win32_dpi.h"
#include "platform/win32/win32_text.h"

namespace dcap {
namespace {

using win32::PhysicalPixels;

bool fail(std::string& error, const char* what) {
  error = std::string(what) + " failed (Windows error " + std::to_string(GetLastError()) + ")";
  return false;
}

// The screen's device context, released on every way out.
class ScreenDc {
 public:
  ScreenDc() : dc_(GetDC(nullptr)) {}
  ~ScreenDc() {
    if (dc_ != nullptr) ReleaseDC(nullptr, dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// A memory device context with a compatible bitmap selected into it.
class MemoryBitmap {
 public:
  MemoryBitmap(HDC screen, int width, int height)
      : dc_(CreateCompatibleDC(screen)),
        bitmap_(dc_ != nullptr ? CreateCompatibleBitmap(screen, width, height) : nullptr),
        previous_(bitmap_ != nullptr ? SelectObject(dc_, bitmap_) : nullptr) {}
  ~MemoryBitmap() {
    if (previous_ != nullptr) SelectObject(dc_, previous_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
    if (dc_ != nullptr) DeleteDC(dc_);
  }
  MemoryBitmap(const MemoryBitmap&) = delete;
  MemoryBitmap& operator=(const MemoryBitmap&) = delete;
  HDC dc() const { return dc_; }
  HBITMAP bitmap() const { return bitmap_; }
  bool ok() const { return dc_ != nullptr && bitmap_ != nullptr && previous_ != nullptr; }
  // Takes the bitmap out of the device context: GetDIBits may not read a
  // bitmap that is selected into one.
  void deselect() {
    if (previous_ != nullptr) SelectObject(dc_, previous_);
    previous_ = nullptr;
  }

 private:
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ previous_;
};

bool readVirtualScreenSize(Size& out, std::string& error) {
  out.width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  out.height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (out.width <= 0 || out.height <= 0) {
    error = "the virtual screen has no pixels (no display)";
    return false;
  }
  return true;
}

// The walk follows next-window links while other programs create, destroy
// and reorder windows; a window seen twice ends it, and so does a desktop
// with more windows than any real one has.
constexpr size_t kMaxWalk = 1u << 16;

}  // namespace

namespace desktop {

std::string defaultDesktopName() { return std::string(); }

bool virtualScreenSize(const std::string& /*desktopName*/, Size& out, std::string& error) {
  PhysicalPixels physical;
  return readVirtualScreenSize(out, error);
}

bool captureScreen(const std::string& /*desktopName*/, PixelBlock& out, std::string& error) {
  out = PixelBlock();
  PhysicalPixels physical;
  ScreenDc screen;
  if (screen.get() == nullptr) return fail(error, "GetDC of the screen");
  Size size;
  if (!readVirtualScreenSize(size, error)) return false;
  MemoryBitmap target(screen.get(), size.width, size.height);
  if (!target.ok()) return fail(error, "making a bitmap of the screen's size");
  // The rectangle starts at screen point (0, 0), the primary display's
  // corner, whatever the virtual screen's own origin: window rectangles and
  // captures then share one origin.
  if (!BitBlt(target.dc(), 0, 0, size.width, size.height, screen.get(), 0, 0, SRCCOPY)) {
    return fail(error, "BitBlt from the screen");
  }
  // Rows are always requested at 32 bits a pixel (B, G, R, unused), which is
  // the screen's own layout on 32-bit screens and a known one on all others.
  const size_t stride = static_cast<size_t>(size.width) * 4;
  const size_t length = stride * static_cast<size_t>(size.height);
  BITMAPINFO request = {};
  request.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  request.bmiHeader.biWidth = size.width;
  request.bmiHeader.biHeight = size.height;  // positive: bottom row first
  request.bmiHeader.biPlanes = 1;
  request.bmiHeader.biBitCount = 32;
  request.bmiHeader.biCompression = BI_RGB;
  // 0 is allowed for uncompressed rows; a size past 32 bits cannot be said.
  request.bmiHeader.biSizeImage = length <= 0xFFFFFFFFu ? static_cast<DWORD>(length) : 0;
  auto* block = static_cast<uint8_t*>(std::malloc(length));
  if (block == nullptr) {
    error = "out of memory for a capture of " + std::to_string(length) + " bytes";
    return false;
  }
  target.deselect();
  const int rows = GetDIBits(target.dc(), target.bitmap(), 0, static_cast<UINT>(size.height), block,
                             &request, DIB_RGB_COLORS);
  if (rows != size.height) {
    std::free(block);
    return fail(error, "GetDIBits of the screen's bitmap");
  }
  convertToTopDownRgba(block, static_cast<uint32_t>(stride), static_cast<uint32_t>(size.height));
  out.data = block;
  out.length = length;
  out.width = size.width;
  out.height = size.height;
  return true;
}

bool topLevelWindows(const std::string& /*desktopName*/, std::vector<DesktopWindow>& windows,
                     Rect& primary, std::string& error) {
  windows.clear();
  PhysicalPixels physical;
  HWND root = GetDesktopWindow();
  RECT d;
  if (root == nullptr || !GetWindowRect(root, &d)) return fail(error, "reading the desktop window");
  primary = Rect{d.left, d.top, d.right, d.bottom};
  std::unordered_set<HWND> seen;
  for (HWND w = GetWindow(root, GW_CHILD); w != nullptr && windows.size() < kMaxWalk;
       w = GetWindow(w, GW_HWNDNEXT)) {
    if (!seen.insert(w).second) break;
    DesktopWindow entry;
    RECT r;
    if (!GetWindowRect(w, &r)) {
      // Destroyed under the walk: it fails the first test.
      entry.enabled = false;
      windows.push_back(std::move(entry));
      continue;
    }
    entry.rect = Rect{r.left, r.top, r.right, r.bottom};
    entry.enabled = IsWindowEnabled(w) != FALSE;
    entry.visible = IsWindowVisible(w) != FALSE;
    // Only a window that can be listed needs its name; read in wide
    // characters so that names outside ASCII survive. A name that cannot be
    // read (the window went away) stays empty.
    if (entry.enabled && entry.visible) {
      wchar_t name[256];
      const int n = GetClassNameW(w, name, 256);
      if (n > 0) entry.className = win32::wideToUtf8(name, static_cast<size_t>(n));
    }
    windows.push_back(std::move(entry));
  }
  return true;
}

}  // namespace desktop
}  // namespace dcap
