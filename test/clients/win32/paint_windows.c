/* Windows of known class, bounds and colours for the script-level tests on
 * Windows (the Win32 counterpart of test/clients/paint_window.c).
 *
 * Reads commands from stdin, one a line, and answers each with one line on
 * stdout ("OK ..." or "ERR reason"); prints "READY" first. Ends at "quit"
 * or at the end of stdin.
 *
 *   open CLASS WxH+X+Y RRGGBB [disabled] [hidden] [rect=X,Y,W,H,RRGGBB]...
 *        a borderless popup window of its own class (UTF-8), filled with the
 *        colour and the rectangles (window coordinates); shown on top
 *        without taking the focus unless hidden. Answers "OK <id>".
 *   raise ID | minimize ID | close ID | move ID X Y
 *
 * The windows live on the main thread, which runs the message loop; a
 * second thread reads stdin and hands each command to it with SendMessage.
 */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define MAX_RECTS 16
#define WM_COMMAND_LINE (WM_APP + 1)

struct PaintRect {
  RECT r;
  COLORREF color;
};

struct Painted {
  COLORREF color;
  int count;
  struct PaintRect rects[MAX_RECTS];
};

static HWND g_commands;

static int parseColor(const char* hex, COLORREF* out) {
  char* end = NULL;
  unsigned long rgb;
  if (strlen(hex) != 6) return 0;
  rgb = strtoul(hex, &end, 16);
  if (end == NULL || *end != '\0') return 0;
  *out = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  return 1;
}

static void fill(HDC dc, const RECT* r, COLORREF color) {
  HBRUSH brush = CreateSolidBrush(color);
  FillRect(dc, r, brush);
  DeleteObject(brush);
}

static LRESULT CALLBACK paintedProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  struct Painted* p = (struct Painted*)GetWindowLongPtrW(w, GWLP_USERDATA);
  if (msg == WM_ERASEBKGND) return 1;
  if (msg == WM_PAINT || msg == WM_PRINTCLIENT) {
    /* WM_PRINTCLIENT: PrintWindow asks for the picture in its own DC. */
    PAINTSTRUCT ps;
    HDC dc = msg == WM_PAINT ? BeginPaint(w, &ps) : (HDC)wp;
    RECT all;
    GetClientRect(w, &all);
    if (p != NULL) {
      int i;
      fill(dc, &all, p->color);
      for (i = 0; i < p->count; ++i) fill(dc, &p->rects[i].r, p->rects[i].color);
    }
    if (msg == WM_PAINT) EndPaint(w, &ps);
    return 0;
  }
  if (msg == WM_NCDESTROY && p != NULL) {
    SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    free(p);
  }
  return DefWindowProcW(w, msg, wp, lp);
}

static int ensureClass(const wchar_t* name) {
  WNDCLASSEXW wc;
  if (GetClassInfoExW(GetModuleHandleW(NULL), name, &wc)) return 1;
  memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = paintedProc;
  wc.hInstance = GetModuleHandleW(NULL);
  wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
  wc.lpszClassName = name;
  return RegisterClassExW(&wc) != 0;
}

static HWND parseId(const char* text) { return (HWND)(uintptr_t)strtoull(text, NULL, 0); }

/* Runs one command on the window thread; writes the answer into `reply`. */
static void runCommand(char* line, char* reply, size_t size) {
  char* words[40];
  int n = 0;
  char* save = NULL;
  char* word = strtok_r(line, " \t\r\n", &save);
  while (word != NULL && n < 40) {
    words[n++] = word;
    word = strtok_r(NULL, " \t\r\n", &save);
  }
  if (n == 0) {
    snprintf(reply, size, "ERR empty command");
    return;
  }
  if (strcmp(words[0], "open") == 0 && n >= 4) {
    wchar_t className[256];
    int w, h, x, y, i, hidden = 0, disabled = 0;
    struct Painted* p = calloc(1, sizeof *p);
    HWND hwnd;
    if (p == NULL ||
        !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, words[1], -1, className, 256) ||
        sscanf(words[2], "%dx%d%d%d", &w, &h, &x, &y) != 4 || !parseColor(words[3], &p->color)) {
      free(p);
      snprintf(reply, size, "ERR usage: open CLASS WxH+X+Y RRGGBB [disabled] [hidden] [rect=...]");
      return;
    }
    for (i = 4; i < n; ++i) {
      char hex[16];
      struct PaintRect* r = &p->rects[p->count];
      int rx, ry, rw, rh;
      if (strcmp(words[i], "hidden") == 0) {
        hidden = 1;
      } else if (strcmp(words[i], "disabled") == 0) {
        disabled = 1;
      } else if (p->count < MAX_RECTS &&
                 sscanf(words[i], "rect=%d,%d,%d,%d,%15s", &rx, &ry, &rw, &rh, hex) == 5 &&
                 parseColor(hex, &r->color)) {
        SetRect(&r->r, rx, ry, rx + rw, ry + rh);
        ++p->count;
      } else {
        free(p);
        snprintf(reply, size, "ERR bad option %s", words[i]);
        return;
      }
    }
    if (!ensureClass(className)) {
      free(p);
      snprintf(reply, size, "ERR RegisterClassExW failed: %lu", GetLastError());
      return;
    }
    hwnd = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, className, className,
                           WS_POPUP | (disabled ? WS_DISABLED : 0), x, y, w, h, NULL, NULL,
                           GetModuleHandleW(NULL), NULL);
    if (hwnd == NULL) {
      free(p);
      snprintf(reply, size, "ERR CreateWindowExW failed: %lu", GetLastError());
      return;
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)p);
    if (!hidden) {
      SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
      UpdateWindow(hwnd);
    }
    GdiFlush();
    snprintf(reply, size, "OK 0x%llx", (unsigned long long)(uintptr_t)hwnd);
    return;
  }
  if (n >= 2 && IsWindow(parseId(words[1]))) {
    HWND hwnd = parseId(words[1]);
    if (strcmp(words[0], "raise") == 0) {
      SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    } else if (strcmp(words[0], "minimize") == 0) {
      ShowWindow(hwnd, SW_SHOWMINNOACTIVE);
    } else if (strcmp(words[0], "close") == 0) {
      DestroyWindow(hwnd);
    } else if (strcmp(words[0], "move") == 0 && n == 4) {
      SetWindowPos(hwnd, NULL, atoi(words[2]), atoi(words[3]), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      UpdateWindow(hwnd);
    } else {
      snprintf(reply, size, "ERR unknown command %s", words[0]);
      return;
    }
    GdiFlush();
    snprintf(reply, size, "OK");
    return;
  }
  snprintf(reply, size, "ERR unknown command or window: %s", words[0]);
}

struct Command {
  char* line;
  char reply[512];
};

static LRESULT CALLBACK commandProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND_LINE) {
    struct Command* c = (struct Command*)lp;
    if (c == NULL) {
      PostQuitMessage(0);
    } else {
      runCommand(c->line, c->reply, sizeof c->reply);
    }
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

static DWORD WINAPI readCommands(LPVOID unused) {
  char line[4096];
  (void)unused;
  while (fgets(line, sizeof line, stdin) != NULL) {
    struct Command c;
    if (strncmp(line, "quit", 4) == 0) break;
    c.line = line;
    c.reply[0] = '\0';
    SendMessageW(g_commands, WM_COMMAND_LINE, 0, (LPARAM)&c);
    printf("%s\n", c.reply);
    fflush(stdout);
  }
  SendMessageW(g_commands, WM_COMMAND_LINE, 0, 0);
  return 0;
}

int main(void) {
  WNDCLASSEXW wc;
  MSG msg;
  HANDLE reader;
  memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = commandProc;
  wc.hInstance = GetModuleHandleW(NULL);
  wc.lpszClassName = L"dcaptest-commands";
  RegisterClassExW(&wc);
  /* A message-only window: not on the desktop, so never listed. */
  g_commands = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                               wc.hInstance, NULL);
  if (g_commands == NULL) {
    printf("ERR no command window: %lu\n", GetLastError());
    return 1;
  }
  printf("READY\n");
  fflush(stdout);
  reader = CreateThread(NULL, 0, readCommands, NULL, 0, NULL);
  while (GetMessageW(&msg, NULL, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  WaitForSingleObject(reader, 5000);
  return 0;
}
