/* A window of known colours for the script-level tests.
 *
 *   paint_window --class NAME --geometry WxH+X+Y --color RRGGBB
 *                [--rect X,Y,W,H,RRGGBB]... [--border N] [--title TEXT]
 *                [--no-class] [--override-redirect] [--unmapped] [--wrap]
 *                [--net-name UTF8] [--pid N]
 *
 * WM_CLASS is ("dcaptest", NAME) unless --no-class. The window is filled
 * with --color and each --rect (in window coordinates) on every Expose. Once
 * the window is mapped (and, under a window manager, reparented) and painted,
 * "READY 0x<window id>" is printed on stdout. It then runs until it is
 * killed or its display goes away.
 *
 * --net-name sets _NET_WM_NAME (UTF-8) besides WM_NAME; --pid sets
 * _NET_WM_PID (nothing sets it otherwise).
 *
 * --wrap puts the window 10 pixels inside an unnamed grey parent at the
 * geometry's position and marks it with WM_STATE, as a window manager that
 * keeps no client list would frame it.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_RECTS 32

struct PaintRect {
  int x, y;
  unsigned int w, h;
  unsigned long pixel;
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void usage(const char* why) {
  fprintf(stderr, "paint_window: %s\n", why);
  exit(2);
}

static unsigned long colorPixel(Display* d, const char* hex) {
  char* end = NULL;
  unsigned long rgb = strtoul(hex, &end, 16);
  if (strlen(hex) != 6 || end == NULL || *end != '\0') usage("colours are RRGGBB");
  XColor c;
  c.red = (unsigned short)(((rgb >> 16) & 0xFF) * 0x101);
  c.green = (unsigned short)(((rgb >> 8) & 0xFF) * 0x101);
  c.blue = (unsigned short)((rgb & 0xFF) * 0x101);
  c.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c)) usage("cannot allocate a colour");
  return c.pixel;
}

static int windowManagerRuns(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return 0;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  int found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                 &format, &n, &after, &data) == Success &&
              type == XA_WINDOW && n == 1;
  if (data) XFree(data);
  return found;
}

static void paint(Display* d, Window w, GC gc, unsigned long base, unsigned int width,
                  unsigned int height, const struct PaintRect* rects, int count) {
  XSetForeground(d, gc, base);
  XFillRectangle(d, w, gc, 0, 0, width, height);
  for (int i = 0; i < count; ++i) {
    XSetForeground(d, gc, rects[i].pixel);
    XFillRectangle(d, w, gc, rects[i].x, rects[i].y, rects[i].w, rects[i].h);
  }
}

int main(int argc, char** argv) {
  const char* className = "PaintWindow";
  const char* title = NULL;
  const char* color = "808080";
  const char* rectArgs[MAX_RECTS];
  int rectCount = 0;
  int x = 0, y = 0;
  unsigned int width = 100, height = 100, border = 0;
  int noClass = 0, overrideRedirect = 0, unmapped = 0, wrap = 0;
  const char* netName = NULL;
  long pid = -1;

  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(a, "--class") == 0 && v) {
      className = v, ++i;
    } else if (strcmp(a, "--title") == 0 && v) {
      title = v, ++i;
    } else if (strcmp(a, "--color") == 0 && v) {
      color = v, ++i;
    } else if (strcmp(a, "--geometry") == 0 && v) {
      int mask = XParseGeometry(v, &x, &y, &width, &height);
      if (!(mask & WidthValue) || !(mask & HeightValue)) usage("--geometry needs WxH+X+Y");
      ++i;
    } else if (strcmp(a, "--rect") == 0 && v) {
      if (rectCount == MAX_RECTS) usage("too many --rect");
      rectArgs[rectCount++] = v, ++i;
    } else if (strcmp(a, "--border") == 0 && v) {
      border = (unsigned int)atoi(v), ++i;
    } else if (strcmp(a, "--no-class") == 0) {
      noClass = 1;
    } else if (strcmp(a, "--override-redirect") == 0) {
      overrideRedirect = 1;
    } else if (strcmp(a, "--unmapped") == 0) {
      unmapped = 1;
    } else if (strcmp(a, "--net-name") == 0 && v) {
      netName = v, ++i;
    } else if (strcmp(a, "--pid") == 0 && v) {
      pid = atol(v), ++i;
    } else if (strcmp(a, "--wrap") == 0) {
      wrap = 1;
    } else {
      usage("unknown argument");
    }
  }

  Display* d = XOpenDisplay(NULL);
  if (!d) usage("cannot open the display");
  const int screen = DefaultScreen(d);
  const unsigned long base = colorPixel(d, color);
  struct PaintRect rects[MAX_RECTS];
  for (int i = 0; i < rectCount; ++i) {
    char hex[16];
    if (sscanf(rectArgs[i], "%d,%d,%u,%u,%15s", &rects[i].x, &rects[i].y, &rects[i].w, &rects[i].h,
               hex) != 5) {
      usage("--rect needs X,Y,W,H,RRGGBB");
    }
    rects[i].pixel = colorPixel(d, hex);
  }

  XSetWindowAttributes attrs;
  attrs.background_pixel = base;
  attrs.border_pixel = BlackPixel(d, screen);
  attrs.override_redirect = overrideRedirect ? True : False;
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  Window top = None;
  if (wrap) {
    XSetWindowAttributes frame;
    frame.background_pixel = colorPixel(d, "404040");
    frame.override_redirect = True;
    top = XCreateWindow(d, RootWindow(d, screen), x, y, width + 20, height + 20, 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &frame);
  }
  Window w = XCreateWindow(d, wrap ? top : RootWindow(d, screen), wrap ? 10 : x, wrap ? 10 : y,
                           width, height, border, CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWEventMask, &attrs);
  if (wrap) {
    Atom state = XInternAtom(d, "WM_STATE", False);
    long normal[2] = {NormalState, None};
    XChangeProperty(d, w, state, state, 32, PropModeReplace, (unsigned char*)normal, 2);
    XMapWindow(d, w);
  } else {
    top = w;
  }

  /* The position and size are the user's, so a window manager keeps them. */
  XSizeHints* size = XAllocSizeHints();
  size->flags = USPosition | USSize | PMinSize | PMaxSize;
  size->x = x;
  size->y = y;
  size->width = size->min_width = size->max_width = (int)width;
  size->height = size->min_height = size->max_height = (int)height;
  XSetWMNormalHints(d, w, size);
  XFree(size);
  if (!noClass) {
    XClassHint hint;
    hint.res_name = (char*)"dcaptest";
    hint.res_class = (char*)className;
    XSetClassHint(d, w, &hint);
  }
  XStoreName(d, w, title ? title : className);
  if (netName) {
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False),
                    8, PropModeReplace, (const unsigned char*)netName, (int)strlen(netName));
  }
  if (pid >= 0) {
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    (const unsigned char*)&pid, 1);
  }

  GC gc = XCreateGC(d, w, 0, NULL);
  if (unmapped) {
    XSync(d, False);
    printf("READY 0x%lx\n", (unsigned long)w);
    fflush(stdout);
  } else {
    const int waitReparent = !overrideRedirect && !wrap && windowManagerRuns(d);
    /* A window wholly outside the screen is never exposed. */
    const int onScreen = x < DisplayWidth(d, screen) && y < DisplayHeight(d, screen) &&
                         x + (int)(width + 2 * border) > 0 && y + (int)(height + 2 * border) > 0;
    int mapped = 0, reparented = !waitReparent, exposed = !onScreen, remaps = 0;
    double deadline = now() + 0.5;
    XMapRaised(d, top);
    XFlush(d);
    while (!(mapped && reparented && exposed)) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify && e.xmap.window == w) {
          mapped = 1;
          deadline = now() + 0.5;
        }
        if (e.type == UnmapNotify && e.xunmap.window == w) mapped = 0, exposed = !onScreen;
        if (e.type == ReparentNotify && e.xreparent.window == w) reparented = 1;
        if (e.type == Expose && e.xexpose.window == w) {
          exposed = 1;
          if (e.xexpose.count == 0) paint(d, w, gc, base, width, height, rects, rectCount);
        }
      }
      if (mapped && reparented && exposed) break;
      if (waitReparent && !reparented && now() > deadline && remaps < 20) {
        /* A window manager that was still starting can lose the map request
         * or let the window map unmanaged, and then never adopts it: ask
         * again so the manager gets a request it acts on. */
        XUnmapWindow(d, top);
        XMapRaised(d, top);
        XFlush(d);
        mapped = 0;
        exposed = !onScreen;
        deadline = now() + 0.5;
        ++remaps;
        if (getenv("PAINT_WINDOW_DEBUG")) fprintf(stderr, "paint_window: remap %d\n", remaps);
      }
      struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 50);
    }
    /* Draw once more after every pending Expose, so the reported state is
     * the final picture whatever order the events came in. */
    paint(d, w, gc, base, width, height, rects, rectCount);
    XSync(d, False);
    printf("READY 0x%lx\n", (unsigned long)w);
    fflush(stdout);
  }
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
  }
  return 0;
}
