#include "platform/win32/win32_overlay_window.h"

#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace dcap {
namespace win32 {

const wchar_t kOverlayClassName[] = L"LumoStrataWindow";

namespace {

COLORREF colorRefOf(uint32_t argb) {
  return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
}

// A bottom-up-free 32-bit DIB header for `width` x `height` top-down pixels.
BITMAPINFO topDownInfo(int32_t width, int32_t height) {
  BITMAPINFO info;
  std::memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: rows top down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

}  // namespace

std::unique_ptr<OverlayWindow> OverlayWindow::create(HINSTANCE instance, int32_t left,
                                                     int32_t top, Size size,
                                                     uint32_t colorKeyRgb,
                                                     std::deque<Event>& events,
                                                     std::string& error) {
  if (size.width <= 0 || size.height <= 0) {
    error = "the virtual screen has no size";
    return nullptr;
  }
  std::unique_ptr<OverlayWindow> overlay(new OverlayWindow(instance, size, events));

  WNDCLASSW wc;
  std::memset(&wc, 0, sizeof wc);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &OverlayWindow::windowProc;
  wc.hInstance = instance;
  // The system's application icon and arrow cursor (IDI_APPLICATION and
  // IDC_ARROW, named here in their wide form whatever UNICODE says).
  wc.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kOverlayClassName;
  if (RegisterClassW(&wc) == 0) {
    // Most likely a window of the class is still alive somewhere in the
    // process: no second overlay then.
    error = "the overlay's window class could not be registered (error " +
            std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  overlay->registered_ = true;

  // The procedure finds its overlay through the creation data from the
  // first message on (WM_NCCREATE).
  overlay->window_ =
      CreateWindowExW(0, kOverlayClassName, L"", WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, left,
                      top, size.width, size.height, nullptr, nullptr, instance, overlay.get());
  if (overlay->window_ == nullptr) {
    error =
        "the overlay window could not be created (error " + std::to_string(GetLastError()) + ")";
    return nullptr;  // the destructor unregisters the class
  }
  const HWND w = overlay->window_;
  SetWindowLongW(w, GWL_EXSTYLE, GetWindowLongW(w, GWL_EXSTYLE) | WS_EX_LAYERED | WS_EX_TOOLWINDOW);
  const COLORREF key =
      RGB((colorKeyRgb >> 16) & 0xFF, (colorKeyRgb >> 8) & 0xFF, colorKeyRgb & 0xFF);
  SetLayeredWindowAttributes(w, key, 0, LWA_COLORKEY);
  ShowWindow(w, SW_SHOWNORMAL);
  UpdateWindow(w);
  SetWindowPos(w, HWND_TOPMOST, left, top, size.width, size.height, SWP_SHOWWINDOW);
  // Esc reaches the capture only when the overlay has the keyboard.
  SetForegroundWindow(w);
  SetFocus(w);
  return overlay;
}

OverlayWindow::OverlayWindow(HINSTANCE instance, Size size, std::deque<Event>& events)
    : instance_(instance), size_(size), events_(events) {}

OverlayWindow::~OverlayWindow() {
  if (window_ != nullptr) {
    KillTimer(window_, kScrollTimerId);
    // Messages that DestroyWindow sends find no overlay any more.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
    window_ = nullptr;
  }
  releasePicture();
  if (registered_) UnregisterClassW(kOverlayClassName, instance_);
}

LRESULT CALLBACK OverlayWindow::windowProc(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<OverlayWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || self->window_ != window) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return self->handle(message, wParam, lParam);
}

LRESULT OverlayWindow::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  const int32_t x = GET_X_LPARAM(lParam);
  const int32_t y = GET_Y_LPARAM(lParam);
  switch (message) {
    case WM_PAINT:
      paint();
      events_.push_back(Event{EventType::Paint});
      return 0;
    case WM_KEYDOWN: {
      Event e{EventType::Key};
      e.escape = wParam == VK_ESCAPE;
      events_.push_back(e);
      return 0;
    }
    case WM_TIMER:
      events_.push_back(Event{EventType::Timer});
      return 0;
    case WM_MOUSEMOVE:
      events_.push_back(Event{EventType::MouseMove, x, y});
      return 0;
    case WM_LBUTTONDOWN:
      events_.push_back(Event{EventType::LeftButtonDown, x, y});
      return 0;
    case WM_LBUTTONUP:
      events_.push_back(Event{EventType::LeftButtonUp, x, y});
      return 0;
    case WM_RBUTTONUP:
      events_.push_back(Event{EventType::RightButtonUp, x, y});
      return 0;
    case WM_CLOSE:
      // Alt+F4 on the overlay: ends the capture as Esc does, instead of
      // destroying the window under the capture's feet.
      events_.push_back(Event{EventType::CancelRequest});
      return 0;
    case WM_ERASEBKGND:
      return 1;  // the paint handler covers the whole update region
    default:
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}

void OverlayWindow::paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window_, &ps);
  if (dc != nullptr) {
    const RECT& r = ps.rcPaint;
    if (hasPicture_) {
      BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, pictureDc_, r.left, r.top,
             SRCCOPY);
    } else {
      HBRUSH brush = CreateSolidBrush(RGB(255, 255, 255));
      FillRect(dc, &r, brush);
      DeleteObject(brush);
    }
  }
  // Validates the update region: without this the window would be asked to
  // paint again and again.
  EndPaint(window_, &ps);
}

void OverlayWindow::releasePicture() {
  if (pictureDc_ != nullptr) {
    if (pictureDefault_ != nullptr) SelectObject(pictureDc_, pictureDefault_);
    DeleteDC(pictureDc_);
  }
  if (picture_ != nullptr) DeleteObject(picture_);
  pictureDc_ = nullptr;
  picture_ = nullptr;
  pictureDefault_ = nullptr;
  hasPicture_ = false;
  lastPicture_ = Image();
}

bool OverlayWindow::preparePicture(const Image& picture) {
  if (hasPicture_ && lastPicture_.width == picture.width && lastPicture_.height == picture.height &&
      std::memcmp(lastPicture_.pixels.data(), picture.pixels.data(), picture.pixels.size()) == 0) {
    return true;
  }
  releasePicture();
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return false;
  pictureDc_ = CreateCompatibleDC(screen);
  picture_ = CreateCompatibleBitmap(screen, picture.width, picture.height);
  ReleaseDC(nullptr, screen);
  if (pictureDc_ == nullptr || picture_ == nullptr) {
    releasePicture();
    return false;
  }
  pictureDefault_ = SelectObject(pictureDc_, picture_);
  // The picture is R G B A; a 32-bit DIB wants B G R X.
  std::vector<uint8_t> bgrx(picture.pixels.size());
  for (size_t i = 0; i + 3 < bgrx.size(); i += 4) {
    bgrx[i] = picture.pixels[i + 2];
    bgrx[i + 1] = picture.pixels[i + 1];
    bgrx[i + 2] = picture.pixels[i];
    bgrx[i + 3] = 0;
  }
  BITMAPINFO info = topDownInfo(picture.width, picture.height);
  if (SetDIBitsToDevice(
          pictureDc_, 0, 0, static_cast<DWORD>(picture.width), static_cast<DWORD>(picture.height),
          0, 0, 0, static_cast<UINT>(picture.height), bgrx.data(), &info, DIB_RGB_COLORS) == 0) {
    releasePicture();
    return false;
  }
  lastPicture_ = picture;
  hasPicture_ = true;
  return true;
}

void OverlayWindow::drawPicture(const Image& picture) {
  if (window_ == nullptr || picture.empty() ||
      picture.pixels.size() < picture.stride() * static_cast<size_t>(picture.height)) {
    return;
  }
  if (!preparePicture(picture)) return;
  HDC dc = GetDC(window_);
  if (dc == nullptr) return;
  BitBlt(dc, 0, 0, std::min(picture.width, size_.width), std::min(picture.height, size_.height),
         pictureDc_, 0, 0, SRCCOPY);
  ReleaseDC(window_, dc);
}

void OverlayWindow::fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb) {
  if (window_ == nullptr || width <= 0 || height <= 0) return;
  const uint32_t alpha = argb >> 24;
  if (alpha == 0) return;
  HDC dc = GetDC(window_);
  if (dc == nullptr) return;
  if (alpha == 0xFF) {
    // Exactly the colour: a fill in the key colour is see-through.
    const RECT r{x, y, x + width, y + height};
    HBRUSH brush = CreateSolidBrush(colorRefOf(argb));
    FillRect(dc, &r, brush);
    DeleteObject(brush);
  } else {
    // Blended by alpha: one pixel of the colour stretched over the area.
    HDC src = CreateCompatibleDC(dc);
    BITMAPINFO info = topDownInfo(1, 1);
    void* bits = nullptr;
    HBITMAP one = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (src != nullptr && one != nullptr && bits != nullptr) {
      *static_cast<uint32_t*>(bits) = argb & 0x00FFFFFFu;  // B G R X in memory
      HGDIOBJ old = SelectObject(src, one);
      BLENDFUNCTION blend{AC_SRC_OVER, 0, static_cast<BYTE>(alpha), 0};
      GdiAlphaBlend(dc, x, y, width, height, src, 0, 0, 1, 1, blend);
      SelectObject(src, old);
    }
    if (one != nullptr) DeleteObject(one);
    if (src != nullptr) DeleteDC(src);
  }
  ReleaseDC(window_, dc);
}

void OverlayWindow::clear(uint32_t argb) {
  if (window_ == nullptr) return;
  releasePicture();
  HDC dc = GetDC(window_);
  if (dc == nullptr) return;
  const RECT r{0, 0, size_.width, size_.height};
  HBRUSH brush = CreateSolidBrush(colorRefOf(argb));
  FillRect(dc, &r, brush);
  DeleteObject(brush);
  ReleaseDC(window_, dc);
}

}  // namespace win32
}  // namespace dcap
