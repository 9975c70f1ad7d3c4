/* Holds a desktop layout for the script-level tests for as long as it runs.
 *
 *   desktop_layout [--monitor NAME:WxH+X+Y[:primary]]... [--composite]
 *
 * Each --monitor sets a RandR 1.5 monitor (as `xrandr --setmonitor` does);
 * the first one takes the screen's output, so that the output's own monitor
 * gives way to the layout. The server drops monitors set by a client when it disconnects, so this one
 * stays connected. --composite redirects every top-level window
 * automatically, as a compositing manager would, so the server keeps each
 * window's own picture. Prints "READY layout" once the server has it all,
 * then runs until it is killed or its display goes away; the monitors go
 * with it.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void usage(const char* why) {
  fprintf(stderr, "desktop_layout: %s\n", why);
  exit(2);
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) usage("cannot open the display");
  Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  int monitors = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--composite") == 0) {
      XCompositeRedirectSubwindows(d, root, CompositeRedirectAutomatic);
    } else if (strcmp(argv[i], "--monitor") == 0 && i + 1 < argc) {
      char name[64];
      char flag[16] = "";
      unsigned int w, h;
      int x, y;
      if (sscanf(argv[++i], "%63[^:]:%ux%u+%d+%d:%15s", name, &w, &h, &x, &y, flag) < 5) {
        usage("--monitor needs NAME:WxH+X+Y[:primary]");
      }
      const int takeOutput = monitors++ == 0 && resources && resources->noutput > 0;
      XRRMonitorInfo* m = XRRAllocateMonitor(d, takeOutput ? 1 : 0);
      if (takeOutput) m->outputs[0] = resources->outputs[0];
      m->name = XInternAtom(d, name, False);
      m->primary = strcmp(flag, "primary") == 0;
      m->automatic = False;
      m->x = x;
      m->y = y;
      m->width = (int)w;
      m->height = (int)h;
      m->mwidth = (int)w / 4;
      m->mheight = (int)h / 4;
      XRRSetMonitor(d, root, m);
      XRRFreeMonitors(m);
    } else {
      usage("unknown argument");
    }
  }
  if (resources) XRRFreeScreenResources(resources);
  XSync(d, False);
  printf("READY layout\n");
  fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
  }
  return 0;
}
