/*
 * A scrollable Win32 test window with a page that the tests can compute, and
 * the tests' hand on the desktop: it moves the pointer, clicks and types with
 * SendInput on request.
 *
 *   scroll_client [--width W] [--height H] [--x X] [--y Y] [--page ROWS]
 *                 [--step PX] [--header ROWS] [--no-scroll] [--hang]
 *                 [--answers message|wheel|keys|all|none] [--start ROWS] [--wide]
 *                 [--sidebar COLS] [--toolbar ROWS]
 *
 * The window is a borderless popup (its window rectangle is its client
 * area) showing `--header` fixed rows at its top, then the page from the
 * scroll offset down. Each WM_VSCROLL with SB_LINEDOWN moves the page
 * `--step` rows further (SB_LINEUP back), never past its end, and repaints
 * before it returns; `--no-scroll` ignores them. With `--hang` the window
 * stops answering messages after the first scroll step. `--answers` names
 * the inputs that scroll it: scroll-bar messages (the default; SB_TOP goes
 * to the top), the wheel (a notch down is `--step` rows), the keys (Page
 * Down `--step` rows, Home to the top), all or none. `--start` scrolls it
 * that far before it is shown. `--wide` turns the page on its side: pixel
 * (x, y) shows page row offset + x at column y of the page formula, and
 * WM_HSCROLL, the horizontal wheel and the Right key scroll it (`--header`
 * is then the fixed columns at its left). `--sidebar` and `--toolbar` keep
 * static columns at the left and rows at the bottom, the page scrolling
 * between them (not with --wide), as in scroll_window.c.
 *
 * The colours of the page, its header, sidebar and toolbar: test/clients/page.h.
 *
 * Once the window is shown and painted it prints "READY <hwnd>". Then it
 * reads commands from stdin, one a line, and answers each with one line
 * "OK ..." (or "ERR ..."):
 *   move X Y       pointer to screen pixel (X, Y) (absolute SendInput)
 *   nudge DX DY    relative pointer motion, as a mouse makes it
 *   click | ldown | lup | rdown | rup    left/right button (SendInput)
 *   key esc|a|return|f4alt               a key press and release
 *   pointer        the pointer position: "OK X Y"
 *   overlay        "OK 1" while a window of class "LumoStrataWindow" is shown
 *   pixel X Y      the screen's colour at (X, Y) as the user sees it: "OK R G B"
 *   scroll N       scrolls its own page N steps down, as N scroll requests
 *                  would (while the page may be hidden under the overlay)
 *   offset         the scroll offset and the number of scroll steps seen
 *   rect           the window rectangle: "OK L T R B"
 *   screen FILE    writes the virtual screen from (0, 0) to FILE as raw
 *                  R G B A rows, top down: "OK W H"
 *   quit           closes the window and exits
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "../page.h"

static int g_width = 300, g_height = 240, g_x = 60, g_y = 50;
static int g_page = 700, g_step = 37, g_header = 0, g_scrolls = 1, g_hang = 0;
static int g_message = 1, g_wheel = 0, g_keys = 0, g_wide = 0;
static int g_sidebar = 0, g_toolbar = 0;
static volatile LONG g_offset = 0;
static volatile LONG g_steps = 0;
static HWND g_window;
static unsigned char* g_bits; /* B G R X, top down */

static int max_offset(void) {
  int m = g_page - ((g_wide ? g_width : g_height) - g_header - g_toolbar);
  return m > 0 ? m : 0;
}

static void render(void) {
  unsigned char rgb[3];
  for (int y = 0; y < g_height; y++) {
    unsigned char* row = g_bits + (size_t)y * (size_t)g_width * 4;
    for (int x = 0; x < g_width; x++) {
      /* Along the scroll, and across it. */
      const int along = g_wide ? x : y;
      const int across = g_wide ? y : x;
      if (!g_wide && x < g_sidebar)
        sidebar_pixel(x, y, rgb);
      else if (!g_wide && y >= g_height - g_toolbar)
        toolbar_pixel(x, y - (g_height - g_toolbar), rgb);
      else if (along < g_header)
        header_pixel(across, along, rgb);
      else
        page_pixel(across, (int)g_offset + along - g_header, rgb);
      row[4 * x] = rgb[2];
      row[4 * x + 1] = rgb[1];
      row[4 * x + 2] = rgb[0];
      row[4 * x + 3] = 0;
    }
  }
}

static void paint(HWND w) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  BITMAPINFO info;
  memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = g_width;
  info.bmiHeader.biHeight = -g_height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  SetDIBitsToDevice(dc, 0, 0, (DWORD)g_width, (DWORD)g_height, 0, 0, 0, (UINT)g_height, g_bits,
                    &info, DIB_RGB_COLORS);
  EndPaint(w, &ps);
}

/* +1 a step on, -1 a step back, -2 to the start; repainted before it
   returns. */
static void move_page(HWND w, int how) {
  int next = how == -2 ? 0 : (int)g_offset + how * g_step;
  if (next > max_offset()) next = max_offset();
  if (next < 0) next = 0;
  if (next != g_offset) {
    InterlockedExchange(&g_offset, next);
    render();
    InvalidateRect(w, NULL, FALSE);
    UpdateWindow(w); /* painted before the sender's call returns */
    GdiFlush();
  }
}

static LRESULT CALLBACK window_proc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      paint(w);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_VSCROLL:
    case WM_HSCROLL: {
      InterlockedIncrement(&g_steps);
      if (g_hang && g_steps > 1) {
        for (;;) Sleep(1000);
      }
      if (!g_message || (message == WM_HSCROLL) != g_wide) return 0;
      const int code = LOWORD(wParam);
      if (code == (g_wide ? SB_LINERIGHT : SB_LINEDOWN)) move_page(w, 1);
      if (code == (g_wide ? SB_LINELEFT : SB_LINEUP)) move_page(w, -1);
      if (code == (g_wide ? SB_LEFT : SB_TOP)) move_page(w, -2);
      return 0;
    }
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL: {
      InterlockedIncrement(&g_steps);
      if (!g_wheel || (message == WM_MOUSEHWHEEL) != g_wide) return 0;
      const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
      /* A notch down is negative, a notch right positive. */
      const int on = g_wide ? delta > 0 : delta < 0;
      move_page(w, on ? 1 : -1);
      return 0;
    }
    case WM_KEYDOWN: {
      InterlockedIncrement(&g_steps);
      if (!g_keys) return 0;
      if (wParam == (WPARAM)(g_wide ? VK_RIGHT : VK_NEXT)) move_page(w, 1);
      if (wParam == VK_HOME) move_page(w, -2);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(w, message, wParam, lParam);
  }
}

static void reply(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

static void send_mouse(DWORD flags, LONG dx, LONG dy) {
  INPUT in;
  memset(&in, 0, sizeof in);
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.dwFlags = flags;
  SendInput(1, &in, sizeof in);
}

static void send_key(WORD vk, int up) {
  INPUT in;
  memset(&in, 0, sizeof in);
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = (WORD)MapVirtualKeyW(vk, 0);
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof in);
}

/* The normalised coordinate (0..65535 over the virtual screen) that lands on
   pixel `p` of a screen `size` pixels wide, counted from its left or top
   edge: the system maps n to n * size / 65536, rounded down. */
static LONG normalised(int p, int size) {
  if (size <= 0) return 0;
  long long n = ((long long)p * 65536 + size - 1) / size;
  return (LONG)(n > 65535 ? 65535 : n);
}

/* Every monitor is reachable, those left of or above the primary one too. */
static void move_to(int x, int y) {
  int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  send_mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK,
             normalised(x - vx, vw), normalised(y - vy, vh));
}

static void wait_for(int x, int y) {
  POINT p;
  for (int i = 0; i < 100; i++) {
    if (GetCursorPos(&p) && p.x == x && p.y == y) return;
    Sleep(5);
  }
}

/* The screen as the user sees it, R G B A top down, into `file`. */
static int save_screen(const char* file, int* w, int* h) {
  *w = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  *h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  size_t bytes = (size_t)*w * (size_t)*h * 4;
  unsigned char* px = (unsigned char*)malloc(bytes);
  if (!px) return 0;
  HDC screen = GetDC(NULL);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, *w, *h);
  HGDIOBJ old = SelectObject(mem, bmp);
  /* CAPTUREBLT: layered windows (the overlay) are part of what the user sees. */
  BitBlt(mem, 0, 0, *w, *h, screen, 0, 0, SRCCOPY | CAPTUREBLT);
  SelectObject(mem, old);
  BITMAPINFO info;
  memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = *w;
  info.bmiHeader.biHeight = -*h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  int rows = GetDIBits(mem, bmp, 0, (UINT)*h, px, &info, DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(NULL, screen);
  for (size_t i = 0; i < bytes; i += 4) {
    unsigned char b = px[i];
    px[i] = px[i + 2];
    px[i + 2] = b;
    px[i + 3] = 255;
  }
  FILE* f = fopen(file, "wb");
  int ok = rows == *h && f && fwrite(px, 1, bytes, f) == bytes;
  if (f) fclose(f);
  free(px);
  return ok;
}

static DWORD WINAPI command_loop(LPVOID unused) {
  (void)unused;
  char line[256];
  while (fgets(line, sizeof line, stdin)) {
    char cmd[32] = "", arg[32] = "", file[201] = "";
    int a = 0, b = 0;
    int n = sscanf(line, "%31s %d %d", cmd, &a, &b);
    if (n <= 0) continue;
    if (!strcmp(cmd, "move") && n == 3) {
      move_to(a, b);
      wait_for(a, b);
      POINT p;
      GetCursorPos(&p);
      reply("OK %ld %ld", p.x, p.y);
    } else if (!strcmp(cmd, "nudge") && n == 3) {
      send_mouse(MOUSEEVENTF_MOVE, a, b);
      Sleep(30);
      POINT p;
      GetCursorPos(&p);
      reply("OK %ld %ld", p.x, p.y);
    } else if (!strcmp(cmd, "click")) {
      send_mouse(MOUSEEVENTF_LEFTDOWN, 0, 0);
      send_mouse(MOUSEEVENTF_LEFTUP, 0, 0);
      reply("OK");
    } else if (!strcmp(cmd, "ldown") || !strcmp(cmd, "lup") || !strcmp(cmd, "rdown") ||
               !strcmp(cmd, "rup")) {
      DWORD f = !strcmp(cmd, "ldown")   ? MOUSEEVENTF_LEFTDOWN
                : !strcmp(cmd, "lup")   ? MOUSEEVENTF_LEFTUP
                : !strcmp(cmd, "rdown") ? MOUSEEVENTF_RIGHTDOWN
                                        : MOUSEEVENTF_RIGHTUP;
      send_mouse(f, 0, 0);
      reply("OK");
    } else if (!strcmp(cmd, "key") && sscanf(line, "%31s %31s", cmd, arg) == 2) {
      if (!strcmp(arg, "f4alt")) {
        send_key(VK_MENU, 0);
        send_key(VK_F4, 0);
        send_key(VK_F4, 1);
        send_key(VK_MENU, 1);
        reply("OK");
        continue;
      }
      WORD vk = !strcmp(arg, "esc")      ? VK_ESCAPE
                : !strcmp(arg, "return") ? VK_RETURN
                : !strcmp(arg, "a")      ? 'A'
                                         : 0;
      if (vk == 0) {
        reply("ERR unknown key %s", arg);
        continue;
      }
      send_key(vk, 0);
      send_key(vk, 1);
      reply("OK");
    } else if (!strcmp(cmd, "scroll") && n >= 2) {
      for (int i = 0; i < a; i++) SendMessageW(g_window, WM_VSCROLL, SB_LINEDOWN, 0);
      InterlockedExchangeAdd(&g_steps, -a); /* not the capture's steps */
      reply("OK %ld", (long)g_offset);
    } else if (!strcmp(cmd, "pointer")) {
      POINT p;
      GetCursorPos(&p);
      reply("OK %ld %ld", p.x, p.y);
    } else if (!strcmp(cmd, "overlay")) {
      HWND overlay = FindWindowW(L"LumoStrataWindow", NULL);
      reply("OK %d", overlay != NULL && IsWindowVisible(overlay) ? 1 : 0);
    } else if (!strcmp(cmd, "pixel") && n == 3) {
      HDC screen = GetDC(NULL);
      HDC mem = CreateCompatibleDC(screen);
      HBITMAP bmp = CreateCompatibleBitmap(screen, 1, 1);
      HGDIOBJ old = SelectObject(mem, bmp);
      BitBlt(mem, 0, 0, 1, 1, screen, a, b, SRCCOPY | CAPTUREBLT);
      COLORREF c = GetPixel(mem, 0, 0);
      SelectObject(mem, old);
      DeleteObject(bmp);
      DeleteDC(mem);
      ReleaseDC(NULL, screen);
      reply("OK %d %d %d", GetRValue(c), GetGValue(c), GetBValue(c));
    } else if (!strcmp(cmd, "offset")) {
      reply("OK %ld %ld", (long)g_offset, (long)g_steps);
    } else if (!strcmp(cmd, "rect")) {
      RECT r;
      GetWindowRect(g_window, &r);
      reply("OK %ld %ld %ld %ld", r.left, r.top, r.right, r.bottom);
    } else if (!strcmp(cmd, "screen") && sscanf(line, "%31s %200[^\r\n]", cmd, file) == 2) {
      int w = 0, h = 0;
      if (save_screen(file, &w, &h))
        reply("OK %d %d", w, h);
      else
        reply("ERR cannot grab the screen into %s", file);
    } else if (!strcmp(cmd, "quit")) {
      reply("OK");
      PostMessageW(g_window, WM_CLOSE, 0, 0);
      return 0;
    } else {
      reply("ERR unknown command %s", cmd);
    }
  }
  /* stdin closed: the test is gone. */
  PostMessageW(g_window, WM_CLOSE, 0, 0);
  return 0;
}

static int int_arg(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) {
    fprintf(stderr, "scroll_client: %s needs a value\n", argv[*i]);
    exit(2);
  }
  return atoi(argv[++*i]);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--width"))
      g_width = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--height"))
      g_height = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--x"))
      g_x = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--y"))
      g_y = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--page"))
      g_page = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--step"))
      g_step = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--header"))
      g_header = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--no-scroll"))
      g_scrolls = 0;
    else if (!strcmp(argv[i], "--hang"))
      g_hang = 1;
    else if (!strcmp(argv[i], "--answers") && i + 1 < argc) {
      const char* a = argv[++i];
      const int all = !strcmp(a, "all");
      g_message = all || !strcmp(a, "message");
      g_wheel = all || !strcmp(a, "wheel");
      g_keys = all || !strcmp(a, "keys");
    } else if (!strcmp(argv[i], "--start"))
      g_offset = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--wide"))
      g_wide = 1;
    else if (!strcmp(argv[i], "--sidebar"))
      g_sidebar = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--toolbar"))
      g_toolbar = int_arg(argc, argv, &i);
    else {
      fprintf(stderr, "scroll_client: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (g_width <= 0 || g_height <= 0 || g_header < 0 || g_sidebar < 0 || g_toolbar < 0 ||
      g_header + g_toolbar >= (g_wide ? g_width : g_height) || g_sidebar >= g_width ||
      g_step <= 0) {
    fprintf(stderr, "scroll_client: bad geometry\n");
    return 2;
  }
  if (!g_scrolls) g_message = g_wheel = g_keys = 0;
  if (g_offset > max_offset()) g_offset = max_offset();
  if (g_offset < 0) g_offset = 0;
  SetProcessDPIAware();
  g_bits = (unsigned char*)malloc((size_t)g_width * (size_t)g_height * 4);
  if (!g_bits) return 1;
  render();

  HINSTANCE instance = GetModuleHandleW(NULL);
  WNDCLASSW wc;
  memset(&wc, 0, sizeof wc);
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
  wc.lpszClassName = L"StrataScrollClient";
  if (!RegisterClassW(&wc)) {
    fprintf(stderr, "scroll_client: RegisterClassW failed (%lu)\n", GetLastError());
    return 1;
  }
  g_window = CreateWindowExW(0, wc.lpszClassName, L"scroll_client", WS_POPUP | WS_VISIBLE, g_x, g_y,
                             g_width, g_height, NULL, NULL, instance, NULL);
  if (!g_window) {
    fprintf(stderr, "scroll_client: CreateWindowExW failed (%lu)\n", GetLastError());
    return 1;
  }
  UpdateWindow(g_window);
  GdiFlush();
  reply("READY %p", (void*)g_window);
  CloseHandle(CreateThread(NULL, 0, command_loop, NULL, 0, NULL));

  MSG msg;
  while (GetMessageW(&msg, NULL, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  free(g_bits);
  return 0;
}
