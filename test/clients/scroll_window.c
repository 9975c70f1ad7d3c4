/*
 * A scrollable test window with a page that the tests can compute.
 *
 *   scroll_window [--width W] [--height H] [--x X] [--y Y] [--page ROWS]
 *                 [--step PX] [--header ROWS] [--footer ROWS] [--no-scroll]
 *                 [--class NAME] [--type dock|desktop]
 *                 [--answers wheel|keys|both|none] [--start ROWS] [--wide]
 *                 [--smooth MS] [--first-delay MS] [--sidebar COLS]
 *
 * The window shows `--header` fixed rows at its top and `--footer` fixed
 * rows at its bottom, then the page from the scroll offset down between
 * them. Each button-5 press scrolls the page `--step` pixels
 * further (button 4 back), never past its end; `--no-scroll` ignores both.
 * `--answers` names the inputs that scroll it: the wheel (the default), the
 * keys (Page Down `--step` pixels on, Home to the top), both or none.
 * `--start` scrolls it that far before it is shown. `--wide` turns the page
 * on its side: the window shows page columns from the offset on, pixel
 * (x, y) being page row offset + x at column y of the page formula, and
 * buttons 7 / 6 and the Right / Home keys scroll it (`--header` is then the
 * fixed columns at its left, `--footer` those at its right). With `--smooth`
 * the page glides to its new offset over MS milliseconds in frames of 16 ms,
 * each painted top half first and the bottom half 6 ms later (so a grab
 * during the glide may show a torn frame). `--first-delay` repaints the
 * first scroll step only MS milliseconds late, as a loaded machine may.
 * `--sidebar` keeps that many columns at the left static (a navigation
 * column: sidebar pixels, never the page, not with --wide); the page and
 * the bars scroll or stay beside it, their columns numbered from the
 * window's left edge as before.
 * Once the window is mapped and painted it prints "READY 0x<id>".
 *
 * The colours of the page, its bars and its sidebar: test/clients/page.h.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "page.h"

static int g_width = 400, g_height = 300, g_x = 40, g_y = 40;
static int g_page = 1200, g_step = 37, g_header = 0, g_footer = 0, g_scrolls = 1;
static const char* g_class = "ScrollWindow";
static const char* g_type = NULL;
static int g_offset = 0;
static int g_smooth = 0;             /* glide length, ms; 0: none */
static int g_from = 0, g_target = 0; /* the glide's offsets */
static long long g_glide_start = -1; /* ms; -1: not gliding */
static int g_first_delay = 0;        /* ms the first step's repaint waits */
static long long g_paint_at = -1;    /* ms; -1: no repaint pending */
static int g_steps = 0;
static int g_wheel = 1, g_keys = 0, g_wide = 0;
static int g_sidebar = 0;

static int max_offset(void) {
  int visible = (g_wide ? g_width : g_height) - g_header - g_footer;
  int m = g_page - visible;
  return m > 0 ? m : 0;
}

static int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    s++;
  }
  return s;
}

static unsigned long to_pixel(const Visual* v, const unsigned char rgb[3]) {
  /* 8 bits a channel: the tests compare exact colours. */
  return ((unsigned long)rgb[0] << shift_of(v->red_mask)) |
         ((unsigned long)rgb[1] << shift_of(v->green_mask)) |
         ((unsigned long)rgb[2] << shift_of(v->blue_mask));
}

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Window rows [y0, y1) at the current offset. */
static void paint_rows(Display* d, Window w, GC gc, XImage* img, Visual* v, int y0, int y1) {
  unsigned char rgb[3];
  for (int y = y0; y < y1; y++) {
    for (int x = 0; x < g_width; x++) {
      /* Along the scroll, and across it. */
      const int along = g_wide ? x : y;
      const int across = g_wide ? y : x;
      const int length = g_wide ? g_width : g_height;
      if (!g_wide && x < g_sidebar)
        sidebar_pixel(x, y, rgb);
      else if (along < g_header)
        header_pixel(across, along, rgb);
      else if (along >= length - g_footer)
        footer_pixel(across, along - (length - g_footer), rgb);
      else
        page_pixel(across, g_offset + along - g_header, rgb);
      XPutPixel(img, x, y, to_pixel(v, rgb));
    }
  }
  XPutImage(d, w, gc, img, 0, y0, 0, y0, (unsigned)g_width, (unsigned)(y1 - y0));
  XSync(d, False);
}

static void paint(Display* d, Window w, GC gc, XImage* img, Visual* v) {
  paint_rows(d, w, gc, img, v, 0, g_height);
}

/* One frame of a glide: the offset it has reached, top half then bottom. */
static void glide_frame(Display* d, Window w, GC gc, XImage* img, Visual* v) {
  long long t = now_ms() - g_glide_start;
  if (t >= g_smooth) {
    t = g_smooth;
    g_glide_start = -1;
  }
  g_offset = g_from + (int)((long long)(g_target - g_from) * t / g_smooth);
  paint_rows(d, w, gc, img, v, 0, g_height / 2);
  struct timespec gap = {0, 6 * 1000000};
  nanosleep(&gap, NULL);
  paint_rows(d, w, gc, img, v, g_height / 2, g_height);
}

static int int_arg(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) {
    fprintf(stderr, "scroll_window: %s needs a value\n", argv[*i]);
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
    else if (!strcmp(argv[i], "--footer"))
      g_footer = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--first-delay"))
      g_first_delay = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--smooth"))
      g_smooth = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--no-scroll"))
      g_scrolls = 0;
    else if (!strcmp(argv[i], "--answers") && i + 1 < argc) {
      const char* a = argv[++i];
      g_wheel = !strcmp(a, "wheel") || !strcmp(a, "both");
      g_keys = !strcmp(a, "keys") || !strcmp(a, "both");
    } else if (!strcmp(argv[i], "--start"))
      g_offset = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--sidebar"))
      g_sidebar = int_arg(argc, argv, &i);
    else if (!strcmp(argv[i], "--wide"))
      g_wide = 1;
    else if (!strcmp(argv[i], "--class") && i + 1 < argc)
      g_class = argv[++i];
    else if (!strcmp(argv[i], "--type") && i + 1 < argc)
      g_type = argv[++i];
    else {
      fprintf(stderr, "scroll_window: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (g_width <= 0 || g_height <= 0 || g_header < 0 || g_footer < 0 ||
      g_header + g_footer >= (g_wide ? g_width : g_height) || g_sidebar < 0 ||
      g_sidebar >= g_width || g_step <= 0) {
    fprintf(stderr, "scroll_window: bad geometry\n");
    return 2;
  }
  if (g_offset > max_offset()) g_offset = max_offset();
  if (g_offset < 0) g_offset = 0;

  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "scroll_window: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  int depth = DefaultDepth(d, screen);
  if (visual->class != TrueColor || depth < 24) {
    fprintf(stderr, "scroll_window: needs a 24-bit true-colour screen\n");
    return 1;
  }

  XSetWindowAttributes attrs;
  memset(&attrs, 0, sizeof attrs);
  attrs.background_pixel = BlackPixel(d, screen);
  attrs.event_mask = ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask;
  Window w =
      XCreateWindow(d, RootWindow(d, screen), g_x, g_y, (unsigned)g_width, (unsigned)g_height, 0,
                    depth, InputOutput, visual, CWBackPixel | CWEventMask, &attrs);

  XSizeHints* size = XAllocSizeHints();
  size->flags = USPosition | USSize | PMinSize | PMaxSize;
  size->x = g_x;
  size->y = g_y;
  size->width = size->min_width = size->max_width = g_width;
  size->height = size->min_height = size->max_height = g_height;
  XClassHint* cls = XAllocClassHint();
  cls->res_name = "scroll_window";
  cls->res_class = (char*)g_class;
  XmbSetWMProperties(d, w, "scroll_window", "scroll_window", argv, argc, size, NULL, cls);
  XFree(size);
  XFree(cls);
  if (g_type) {
    char name[64];
    snprintf(name, sizeof name, "_NET_WM_WINDOW_TYPE_%s",
             !strcmp(g_type, "dock")      ? "DOCK"
             : !strcmp(g_type, "desktop") ? "DESKTOP"
                                          : "NORMAL");
    Atom type = XInternAtom(d, name, False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, (unsigned char*)&type, 1);
  }

  GC gc = XCreateGC(d, w, 0, NULL);
  XImage* img = XCreateImage(d, visual, (unsigned)depth, ZPixmap, 0, NULL, (unsigned)g_width,
                             (unsigned)g_height, 32, 0);
  img->data = malloc((size_t)img->bytes_per_line * (size_t)g_height);
  XMapWindow(d, w);
  XFlush(d);

  int ready = 0;
  int mapped = 0;
  for (;;) {
    /* A window manager that is still starting may drop a map request: ask
       again until the window is mapped. */
    if (!mapped && XPending(d) == 0) {
      struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
      if (poll(&p, 1, 250) == 0) {
        XMapWindow(d, w);
        XFlush(d);
        continue;
      }
    }
    if (g_paint_at >= 0 && XPending(d) == 0) {
      long long wait = g_paint_at - now_ms();
      struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
      if (wait <= 0 || poll(&p, 1, (int)wait) == 0) {
        g_paint_at = -1;
        paint(d, w, gc, img, visual);
        continue;
      }
    }
    if (g_glide_start >= 0 && XPending(d) == 0) {
      /* The next glide frame is due 16 ms after the last one. */
      struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
      if (poll(&p, 1, 16) == 0) {
        glide_frame(d, w, gc, img, visual);
        continue;
      }
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) {
      mapped = 1;
    } else if (ev.type == Expose) {
      if (ev.xexpose.count != 0) continue;
      paint(d, w, gc, img, visual);
      if (!ready) {
        ready = 1;
        printf("READY 0x%lx\n", (unsigned long)w);
        fflush(stdout);
      }
    } else if ((ev.type == ButtonPress || ev.type == KeyPress) && g_scrolls) {
      /* +1 a step on, -1 a step back, -2 to the start; 0 not ours. */
      int move = 0;
      if (ev.type == ButtonPress && g_wheel) {
        const unsigned b = ev.xbutton.button;
        if (b == (g_wide ? 7u : Button5)) move = 1;
        if (b == (g_wide ? 6u : Button4)) move = -1;
      } else if (ev.type == KeyPress && g_keys) {
        const KeySym k = XLookupKeysym(&ev.xkey, 0);
        if (k == (g_wide ? XK_Right : XK_Next)) move = 1;
        if (k == XK_Home) move = -2;
      }
      if (move == 0) continue;
      int base = g_glide_start >= 0 ? g_target : g_offset;
      int next = move == -2 ? 0 : base + move * g_step;
      if (next > max_offset()) next = max_offset();
      if (next < 0) next = 0;
      if (next != base && g_steps++ == 0 && g_first_delay > 0) {
        g_offset = next;
        g_paint_at = now_ms() + g_first_delay;
      } else if (next != base && g_smooth > 0) {
        g_from = g_offset;
        g_target = next;
        g_glide_start = now_ms();
        glide_frame(d, w, gc, img, visual);
      } else if (next != g_offset) {
        g_offset = next;
        paint(d, w, gc, img, visual);
      }
      fprintf(stderr, "scroll_window: offset %d\n", next);
    } else if (ev.type == DestroyNotify) {
      break;
    }
  }
  XDestroyImage(img);
  XCloseDisplay(d);
  return 0;
}
