// The Windows desktop backend against real windows of this process: grabs
// read their pixels back exactly, the window walk gives them in Z order
// with exact bounds and wide class names, and the shared filter drops the
// ones it must. Needs a desktop (Wine on an X server in the test runs).

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/desktop.h"
#include "platform/win32/win32_text.h"

namespace dcap {
namespace {

// A borderless popup window of one colour and one class of its own.
class TestWindow {
 public:
  TestWindow(const std::wstring& className, RECT r, COLORREF color, DWORD extraStyle = 0)
      : className_(className), brush_(CreateSolidBrush(color)) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = brush_;
    wc.lpszClassName = className_.c_str();
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, className_.c_str(), L"test window",
                            WS_POPUP | extraStyle, r.left, r.top, r.right - r.left,
                            r.bottom - r.top, nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~TestWindow() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    UnregisterClassW(className_.c_str(), GetModuleHandleW(nullptr));
    DeleteObject(brush_);
  }
  void show() {
    ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
    SetWindowPos(hwnd_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    UpdateWindow(hwnd_);
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::wstring className_;
  HBRUSH brush_;
  HWND hwnd_ = nullptr;
};

void pumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

std::string utf8(const std::wstring& w) { return win32::wideToUtf8(w.data(), w.size()); }

// The pixel at (x, y) of a capture, as 0xRRGGBBAA.
uint32_t pixelAt(const PixelBlock& b, int x, int y) {
  const uint8_t* p = b.data + (static_cast<size_t>(y) * b.width + x) * 4;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Captures until `ok` holds (the X server shows a window shortly after
// Windows draws it) or 5 s have passed; returns the last capture.
template <typename Ok>
PixelBlock captureUntil(Ok ok) {
  PixelBlock block;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pumpMessages();
    std::string error;
    std::free(block.data);
    block = PixelBlock();
    EXPECT_TRUE(desktop::captureScreen(desktop::defaultDesktopName(), block, error)) << error;
    if (block.data == nullptr || ok(block) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return block;
}

std::vector<WindowBounds> listedWindows() {
  std::vector<DesktopWindow> windows;
  Rect primary;
  std::string error;
  EXPECT_TRUE(desktop::topLevelWindows("", windows, primary, error)) << error;
  return filterDesktopWindows(windows, primary);
}

TEST(Win32Desktop, CapturesTheVirtualScreenWithWindowsPixelsExact) {
  Size size;
  std::string error;
  ASSERT_TRUE(desktop::virtualScreenSize("", size, error)) << error;
  EXPECT_EQ(size.width, GetSystemMetrics(SM_CXVIRTUALSCREEN));
  EXPECT_EQ(size.height, GetSystemMetrics(SM_CYVIRTUALSCREEN));

  // Pure colours, one of them with blue 0x10, green 0x20, red 0x30.
  // Away from the windows of the other tests, which CTest may run at once.
  TestWindow a(L"dcap-grab-A", RECT{440, 330, 540, 390}, RGB(0x30, 0x20, 0x10));
  TestWindow b(L"dcap-grab-B", RECT{500, 360, 580, 431}, RGB(0, 0, 255));
  a.show();
  b.show();
  PixelBlock block = captureUntil([](const PixelBlock& c) {
    return pixelAt(c, 441, 331) == 0x302010FFu && pixelAt(c, 579, 430) == 0x0000FFFFu;
  });
  ASSERT_NE(block.data, nullptr);
  EXPECT_EQ(block.width, size.width);
  EXPECT_EQ(block.height, size.height);
  EXPECT_EQ(block.length, 4u * size.width * size.height);
  const struct {
    int x, y;
    uint32_t rgba;
  } expect[] = {
      {440, 330, 0x302010FF}, {539, 359, 0x302010FF}, {499, 389, 0x302010FF},  // A, corners
      {500, 360, 0x0000FFFF}, {539, 389, 0x0000FFFF}, {579, 430, 0x0000FFFF},  // B on top of A
  };
  for (const auto& e : expect) {
    EXPECT_EQ(pixelAt(block, e.x, e.y), e.rgba) << e.x << "," << e.y;
  }
  // Just outside both: whatever the desktop shows, but not their colours.
  EXPECT_NE(pixelAt(block, 439, 330), 0x302010FFu);
  EXPECT_NE(pixelAt(block, 580, 431), 0x0000FFFFu);
  for (size_t i = 3; i < block.length; i += 4) ASSERT_EQ(block.data[i], 255) << i;

  // A second capture is a block of its own with the same picture (where
  // other tests running at once do not draw).
  PixelBlock again;
  ASSERT_TRUE(desktop::captureScreen("", again, error)) << error;
  EXPECT_NE(again.data, block.data);
  for (const auto& e : expect) EXPECT_EQ(pixelAt(again, e.x, e.y), e.rgba) << e.x << "," << e.y;
  std::free(again.data);
  std::free(block.data);
}

TEST(Win32Desktop, ListsShownWindowsTopFirstWithExactBoundsAndWideClassNames) {
  const std::wstring nonAscii = L"dcap-list-\u00e4\u00f6\u00fc-\u753b\u50cf";
  TestWindow low(L"dcap-list-low", RECT{10, 10, 110, 60}, RGB(255, 0, 0));
  TestWindow named(nonAscii, RECT{200, 100, 260, 140}, RGB(0, 255, 0));
  TestWindow edge(L"dcap-list-edge", RECT{-30, 150, 50, 200}, RGB(0, 0, 255));
  TestWindow hidden(L"dcap-list-hidden", RECT{10, 10, 50, 50}, RGB(9, 9, 9));
  TestWindow disabled(L"dcap-list-disabled", RECT{10, 10, 50, 50}, RGB(9, 9, 9), WS_DISABLED);
  TestWindow empty(L"dcap-list-empty", RECT{10, 10, 10, 50}, RGB(9, 9, 9));
  TestWindow off(L"dcap-list-off", RECT{-300, 10, -100, 50}, RGB(9, 9, 9));
  low.show();
  named.show();
  edge.show();
  disabled.show();
  empty.show();
  off.show();
  pumpMessages();

  std::vector<WindowBounds> ours;
  for (const WindowBounds& w : listedWindows()) {
    if (w.name.rfind("dcap-list-", 0) == 0) ours.push_back(w);
  }
  ASSERT_EQ(ours.size(), 3u);
  const struct {
    std::string name;
    int32_t left, top, width, height;
  } expect[] = {
      {"dcap-list-edge", -30, 150, 80, 50},
      {utf8(nonAscii), 200, 100, 60, 40},
      {"dcap-list-low", 10, 10, 100, 50},
  };
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(expect[i].name);
    EXPECT_EQ(ours[i].name, expect[i].name);
    EXPECT_EQ(ours[i].left, expect[i].left);
    EXPECT_EQ(ours[i].top, expect[i].top);
    EXPECT_EQ(ours[i].width, expect[i].width);
    EXPECT_EQ(ours[i].height, expect[i].height);
  }

  // Raising the lowest window puts it first.
  low.show();
  pumpMessages();
  const std::vector<WindowBounds> after = listedWindows();
  const auto first = std::find_if(after.begin(), after.end(), [](const WindowBounds& w) {
    return w.name.rfind("dcap-list-", 0) == 0;
  });
  ASSERT_NE(first, after.end());
  EXPECT_EQ(first->name, "dcap-list-low");
}

TEST(Win32Desktop, CapturesRunOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> ok(6, 0);
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        PixelBlock block;
        std::string error;
        if (desktop::captureScreen("", block, error) && block.length > 0) ++ok[t];
        std::free(block.data);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < ok.size(); ++t) EXPECT_EQ(ok[t], 3) << "thread " << t;
}

}  // namespace
}  // namespace dcap
