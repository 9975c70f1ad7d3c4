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

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/desktop.h"
#include "common/image.h"
#include "common/screen_layout.h"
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

// Reads the bitmap of `target` (w x h) into a new block of top-down R G B
// 255 rows; the bitmap is taken out of its device context.
bool readBitmap(MemoryBitmap& target, int w, int h, uint8_t*& block, std::string& error) {
  const size_t stride = static_cast<size_t>(w) * 4;
  const size_t length = stride * static_cast<size_t>(h);
  BITMAPINFO request = {};
  request.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  request.bmiHeader.biWidth = w;
  request.bmiHeader.biHeight = -h;  // negative: top row first
  request.bmiHeader.biPlanes = 1;
  request.bmiHeader.biBitCount = 32;
  request.bmiHeader.biCompression = BI_RGB;
  block = static_cast<uint8_t*>(std::malloc(length));
  if (block == nullptr) {
    error = "out of memory for a capture of " + std::to_string(length) + " bytes";
    return false;
  }
  target.deselect();
  if (GetDIBits(target.dc(), target.bitmap(), 0, static_cast<UINT>(h), block, &request,
                DIB_RGB_COLORS) != h) {
    std::free(block);
    block = nullptr;
    return fail(error, "GetDIBits of the capture's bitmap");
  }
  bgrxToRgba(block, stride, block, stride, w, h);
  return true;
}

// The walk follows next-window links while other programs create, destroy
// and reorder windows; a window seen twice ends it, and so does a desktop
// with more windows than any real one has.
constexpr size_t kMaxWalk = 1u << 16;

// ---------------------------------------------------------------------------
// Monitors, rectangles and windows

// The effective DPI of a monitor (shcore's GetDpiForMonitor, Windows 8.1 on),
// or the screen's DPI where that is missing.
double monitorScale(HMONITOR monitor) {
  using GetDpi = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static const GetDpi getDpi = [] {
    HMODULE shcore = LoadLibraryW(L"shcore.dll");  // kept for the process's life
    return shcore != nullptr ? reinterpret_cast<GetDpi>(reinterpret_cast<void*>(
                                   GetProcAddress(shcore, "GetDpiForMonitor")))
                             : nullptr;
  }();
  UINT x = 0, y = 0;
  if (getDpi != nullptr && getDpi(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y) == S_OK && x > 0) {
    return x / 96.0;
  }
  ScreenDc screen;
  const int dpi = screen.get() != nullptr ? GetDeviceCaps(screen.get(), LOGPIXELSX) : 96;
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto& out = *reinterpret_cast<std::vector<MonitorInfo>*>(data);
  MONITORINFOEXW info = {};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  MonitorInfo m;
  m.id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(monitor));
  m.name = win32::wideToUtf8(info.szDevice, wcsnlen(info.szDevice, CCHDEVICENAME));
  const RECT& b = info.rcMonitor;
  const RECT& w = info.rcWork;
  m.bounds = Rect{b.left, b.top, b.right, b.bottom};
  m.workArea = Rect{w.left, w.top, w.right, w.bottom};
  m.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  m.scale = monitorScale(monitor);
  out.push_back(std::move(m));
  return TRUE;
}

bool readMonitors(std::vector<MonitorInfo>& out, std::string& error) {
  out.clear();
  if (!EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&out)) ||
      out.empty()) {
    return fail(error, "EnumDisplayMonitors");
  }
  orderMonitors(out);
  return true;
}

// Copies the screen rectangle `r` into a new block (rows top down, R G B
// 255); nothing is blackened.
bool grabScreenRect(const Rect& r, uint8_t*& block, std::string& error) {
  ScreenDc screen;
  if (screen.get() == nullptr) return fail(error, "GetDC of the screen");
  const int w = r.width(), h = r.height();
  MemoryBitmap target(screen.get(), w, h);
  if (!target.ok()) return fail(error, "making a bitmap for the capture");
  if (!BitBlt(target.dc(), 0, 0, w, h, screen.get(), r.left, r.top, SRCCOPY | CAPTUREBLT)) {
    return fail(error, "BitBlt from the screen");
  }
  return readBitmap(target, w, h, block, error);
}

// The window's own picture, drawn by the window into our bitmap.
bool printWindow(HWND window, int w, int h, uint8_t*& block) {
  ScreenDc screen;
  if (screen.get() == nullptr) return false;
  MemoryBitmap target(screen.get(), w, h);
  if (!target.ok()) return false;
  constexpr UINT kRenderFullContent = 2;  // PW_RENDERFULLCONTENT, Windows 8.1 on
  if (!PrintWindow(window, target.dc(), kRenderFullContent)) return false;
  std::string ignored;
  if (!readBitmap(target, w, h, block, ignored)) return false;
  // A window that could not be drawn (Wine's PrintWindow, for instance,
  // reaches no window of another process) leaves the bitmap black: the
  // screen's pixels then serve better, and say whether they are covered.
  const size_t length = static_cast<size_t>(w) * 4 * static_cast<size_t>(h);
  for (size_t i = 0; i < length; i += 4) {
    if ((block[i] | block[i + 1] | block[i + 2]) != 0) return true;
  }
  std::free(block);
  block = nullptr;
  return false;
}

// Whether a shown window above `window` in the stacking order overlaps `r`.
bool coveredFromAbove(HWND window, const Rect& r) {
  std::unordered_set<HWND> seen;
  for (HWND w = GetWindow(window, GW_HWNDPREV); w != nullptr && seen.size() < kMaxWalk;
       w = GetWindow(w, GW_HWNDPREV)) {
    if (!seen.insert(w).second) break;
    RECT o;
    if (!IsWindowVisible(w) || IsIconic(w) || !GetWindowRect(w, &o)) continue;
    if (rectArea(intersectRects(Rect{o.left, o.top, o.right, o.bottom}, r)) > 0) return true;
  }
  return false;
}

// A window's title without sending it a message (which would wait on a
// busy or hung owner thread).
std::string windowTitle(HWND window) {
  using InternalText = int(WINAPI*)(HWND, LPWSTR, int);
  static const InternalText internalText = reinterpret_cast<InternalText>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "InternalGetWindowText")));
  wchar_t text[1024];
  const int n = internalText != nullptr ? internalText(window, text, 1024)
                                        : GetWindowTextW(window, text, 1024);
  return n > 0 ? win32::wideToUtf8(text, static_cast<size_t>(n)) : std::string();
}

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
  // Only the part that lies on the virtual screen is copied, the rest is
  // black: with a monitor left of or above the primary one the rectangle
  // reaches past the virtual screen, and a copy that does is refused whole
  // by some systems (Wine copies nothing then).
  const Rect whole{0, 0, size.width, size.height};
  const int32_t vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const Rect inside = intersectRects(whole, Rect{vx, vy, vx + size.width, vy + size.height});
  if (inside != whole) PatBlt(target.dc(), 0, 0, size.width, size.height, BLACKNESS);
  if (rectArea(inside) > 0 &&
      !BitBlt(target.dc(), inside.left, inside.top, inside.width(), inside.height(), screen.get(),
              inside.left, inside.top, SRCCOPY)) {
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

bool monitors(const std::string& /*desktopName*/, std::vector<MonitorInfo>& out,
              std::string& error) {
  PhysicalPixels physical;
  return readMonitors(out, error);
}

bool captureRect(const std::string& /*desktopName*/, const Rect& rect, PixelBlock& out,
                 std::string& error) {
  out = PixelBlock();
  PhysicalPixels physical;
  std::vector<MonitorInfo> monitors;
  if (!readMonitors(monitors, error)) return false;
  uint8_t* block = nullptr;
  if (!grabScreenRect(rect, block, error)) return false;
  std::vector<Rect> bounds;
  for (const MonitorInfo& m : monitors) bounds.push_back(m.bounds);
  const size_t stride = static_cast<size_t>(rect.width()) * 4;
  blackOutsideMonitors(block, stride, rect, bounds);
  out.data = block;
  out.length = stride * static_cast<size_t>(rect.height());
  out.width = rect.width();
  out.height = rect.height();
  return true;
}

bool windows(const std::string& /*desktopName*/, std::vector<WindowInfo>& out, std::string& error) {
  out.clear();
  PhysicalPixels physical;
  HWND root = GetDesktopWindow();
  if (root == nullptr) return fail(error, "reading the desktop window");
  std::unordered_set<HWND> seen;
  for (HWND w = GetWindow(root, GW_CHILD); w != nullptr && seen.size() < kMaxWalk;
       w = GetWindow(w, GW_HWNDNEXT)) {
    if (!seen.insert(w).second) break;
    RECT r;
    if (!IsWindowVisible(w) || !GetWindowRect(w, &r)) continue;
    WindowInfo info;
    info.id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(w));
    info.title = windowTitle(w);
    wchar_t name[256];
    const int n = GetClassNameW(w, name, 256);
    if (n > 0) info.className = win32::wideToUtf8(name, static_cast<size_t>(n));
    DWORD pid = 0;
    if (GetWindowThreadProcessId(w, &pid) != 0 && pid != 0) info.pid = pid;
    info.rect = Rect{r.left, r.top, r.right, r.bottom};
    info.minimized = IsIconic(w) != FALSE;
    info.visible = !info.minimized;
    out.push_back(std::move(info));
  }
  return true;
}

bool windowsAndMonitors(const std::string& desktopName, std::vector<WindowInfo>& windows,
                        std::vector<MonitorInfo>& monitors, std::string& error) {
  return desktop::windows(desktopName, windows, error) &&
         desktop::monitors(desktopName, monitors, error);
}

WindowCaptureResult captureWindow(const std::string& /*desktopName*/, uint64_t id, PixelBlock& out,
                                  WindowCapture& info, std::string& error) {
  out = PixelBlock();
  PhysicalPixels physical;
  HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(id));
  RECT r;
  if (id == 0 || !IsWindow(window) || !GetWindowRect(window, &r)) {
    return WindowCaptureResult::noWindow;
  }
  info.rect = Rect{r.left, r.top, r.right, r.bottom};
  const int w = info.rect.width(), h = info.rect.height();
  if (w <= 0 || h <= 0) {
    error = "the window has no pixels";
    return WindowCaptureResult::failed;
  }
  uint8_t* block = nullptr;
  info.covered = false;
  if (!printWindow(window, w, h, block)) {
    if (!grabScreenRect(info.rect, block, error)) {
      return IsWindow(window) ? WindowCaptureResult::failed : WindowCaptureResult::noWindow;
    }
    std::vector<MonitorInfo> monitors;
    std::vector<Rect> bounds;
    if (readMonitors(monitors, error)) {
      for (const MonitorInfo& m : monitors) bounds.push_back(m.bounds);
    }
    blackOutsideMonitors(block, static_cast<size_t>(w) * 4, info.rect, bounds);
    int64_t shown = 0;
    for (const Rect& b : bounds) shown += rectArea(intersectRects(b, info.rect));
    info.covered =
        IsIconic(window) || shown < rectArea(info.rect) || coveredFromAbove(window, info.rect);
  }
  out.data = block;
  out.length = static_cast<size_t>(w) * 4 * static_cast<size_t>(h);
  out.width = w;
  out.height = h;
  return WindowCaptureResult::captured;
}

bool cursorImage(const std::string& /*desktopName*/, CursorImage& out, std::string& error) {
  out = CursorImage();
  PhysicalPixels physical;
  CURSORINFO info = {};
  info.cbSize = sizeof info;
  if (!GetCursorInfo(&info)) return fail(error, "GetCursorInfo");
  if (!(info.flags & CURSOR_SHOWING) || info.hCursor == nullptr) return true;
  ICONINFO icon = {};
  if (!GetIconInfo(info.hCursor, &icon)) {
    // Wine keeps cursors per process: another program's cannot be read.
    // The system's arrow stands in for it then.
    info.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    if (info.hCursor == nullptr || !GetIconInfo(info.hCursor, &icon)) {
      return fail(error, "GetIconInfo of the cursor");
    }
  }
  BITMAP mask = {};
  GetObjectW(icon.hbmMask, sizeof mask, &mask);
  const int w = mask.bmWidth;
  // A monochrome cursor's mask holds the AND and the XOR halves.
  const int h = icon.hbmColor != nullptr ? mask.bmHeight : mask.bmHeight / 2;
  if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
  if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
  if (w <= 0 || h <= 0) return true;
  // Drawn on black and on white: the difference is the cover, the picture
  // on black the premultiplied colour (inverting cursors come out as white).
  ScreenDc screen;
  if (screen.get() == nullptr) return fail(error, "GetDC of the screen");
  uint8_t* onBlack = nullptr;
  uint8_t* onWhite = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    MemoryBitmap target(screen.get(), w, h);
    if (!target.ok()) break;
    PatBlt(target.dc(), 0, 0, w, h, pass == 0 ? BLACKNESS : WHITENESS);
    DrawIconEx(target.dc(), 0, 0, info.hCursor, w, h, 0, nullptr, DI_NORMAL);
    std::string ignored;
    if (!readBitmap(target, w, h, pass == 0 ? onBlack : onWhite, ignored)) break;
  }
  if (onBlack == nullptr || onWhite == nullptr) {
    std::free(onBlack);
    std::free(onWhite);
    return fail(error, "drawing the cursor");
  }
  out.left = info.ptScreenPos.x - static_cast<int32_t>(icon.xHotspot);
  out.top = info.ptScreenPos.y - static_cast<int32_t>(icon.yHotspot);
  out.width = w;
  out.height = h;
  out.argb.resize(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < out.argb.size(); ++i) {
    const uint8_t* b = onBlack + i * 4;  // R G B 255
    const uint8_t* wh = onWhite + i * 4;
    const int cover = 255 - std::min({wh[0] - b[0], wh[1] - b[1], wh[2] - b[2], 255});
    const int a = std::max(0, std::min(255, cover));
    out.argb[i] = (static_cast<uint32_t>(a) << 24) |
                  (static_cast<uint32_t>(std::min<int>(b[0], a)) << 16) |
                  (static_cast<uint32_t>(std::min<int>(b[1], a)) << 8) | std::min<int>(b[2], a);
  }
  std::free(onBlack);
  std::free(onWhite);
  return true;
}

}  // namespace desktop
}  // namespace dcap
