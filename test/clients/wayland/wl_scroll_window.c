/*
 * The scrollable test window of test/clients/scroll_window.c as a native
 * Wayland client (xdg-shell, wl_shm): the page and header of test/clients/page.h.
 *
 *   wl_scroll_window [--page ROWS] [--step PX] [--header ROWS] [--app-id ID]
 *
 * The compositor chooses the size (a tiling one gives a tile). Each wheel
 * notch down scrolls the page `--step` pixels further (up: back), never past
 * its end. Once the window has drawn at its configured size it prints
 * "READY <width>x<height>".
 */
#define _GNU_SOURCE
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "../page.h"

#include "xdg-shell-client-protocol.h"

/* Shows a page in a Wayland window and scrolls it by wheel notches, drawing each changed view into
   a fresh shared-memory buffer. The registry callbacks bind the globals first; main then creates
   the surface, and its first configure event sets the size and triggers the first draw. Pointer
   events add up notches until a frame event turns them into a new offset and, if that changed, a
   redraw. Everything runs on one thread inside the display's dispatch calls, so the callbacks
   share the static variables without locks. */
static int g_page = 1200, g_step = 37, g_header = 0;
static const char* g_app_id = "dcap-scroll-window";
static int g_width = 400, g_height = 300, g_offset = 0;
static int g_configured = 0, g_drawn = 0, g_closed = 0;

static struct wl_compositor* g_compositor;
static struct wl_shm* g_shm;
static struct xdg_wm_base* g_wm;
static struct wl_seat* g_seat;
static struct wl_surface* g_surface;
static struct xdg_surface* g_xdg_surface;
static struct xdg_toplevel* g_toplevel;
static int g_pending_w, g_pending_h;
static int g_notches;

/* The largest offset that still fills the view: with the defaults 1200 - (300 - 0) = 900, and 0
   when the page is shorter than the view. */
static int max_offset(void) {
  int m = g_page - (g_height - g_header);
  return m > 0 ? m : 0;
}

/* Paints the whole window at the current size and offset and commits it. Any failure to get the
   shared memory ends the process with status 1. */
static void draw(void) {
  /* Four bytes a pixel and no row padding: 400 x 300 gives a stride of 1600 and 480000 bytes. */
  int stride = g_width * 4, size = stride * g_height;
  int fd = memfd_create("wl_scroll_window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) exit(1);
  uint32_t* px = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (px == MAP_FAILED) exit(1);
  for (int y = 0; y < g_height; y++) {
    for (int x = 0; x < g_width; x++) {
      unsigned char c[3];
      if (y < g_header) {
        header_pixel(x, y, c);
      } else {
        /* The first row below the header shows page row g_offset: with a header of 20 and an
           offset of 37, y = 20 gives row 37. */
        page_pixel(x, y - g_header + g_offset, c);
      }
      /* Red sits in bits 16 to 23, so 12 34 56 (hex) becomes 0xFF123456; XRGB8888 ignores the top
         byte. */
      px[y * g_width + x] = 0xFF000000u | ((uint32_t)c[0] << 16) | ((uint32_t)c[1] << 8) | c[2];
    }
  }
  struct wl_shm_pool* pool = wl_shm_create_pool(g_shm, fd, size);
  struct wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, g_width, g_height, stride, WL_SHM_FORMAT_XRGB8888);
  /* The buffer keeps the pool's memory alive, so the pool, the mapping and the descriptor can all
     go before the commit. */
  wl_shm_pool_destroy(pool);
  munmap(px, (size_t)size);
  close(fd);
  wl_surface_attach(g_surface, buffer, 0, 0);
  wl_surface_damage_buffer(g_surface, 0, 0, g_width, g_height);
  wl_surface_commit(g_surface);
  /* The compositor keeps its own reference until it lets go. */
  wl_buffer_destroy(buffer);
}

/* Positive notches move down the page. The result is clamped at both ends: from 888 one step of 37
   gives 925, cut to 900 with the defaults. At an end nothing changes and nothing is drawn. */
static void scroll_by(int notches) {
  int before = g_offset;
  g_offset += notches * g_step;
  if (g_offset < 0) g_offset = 0;
  if (g_offset > max_offset()) g_offset = max_offset();
  if (g_offset != before) draw();
}

static void wm_ping(void* d, struct xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

static void xdg_configure(void* d, struct xdg_surface* s, uint32_t serial) {
  /* The acknowledgement has to come before the commit inside draw(), which then counts as the
     answer to this configure. */
  xdg_surface_ack_configure(s, serial);
  /* A zero width or height leaves the choice to the client, so the current value stays. */
  if (g_pending_w > 0) g_width = g_pending_w;
  if (g_pending_h > 0) g_height = g_pending_h;
  /* A taller window lowers the limit: growing from 300 to 600 rows with a 1200-row page and no
     header pulls an offset of 900 back to 600. */
  if (g_offset > max_offset()) g_offset = max_offset();
  g_configured = 1;
  draw();
  g_drawn = 1;
}
static const struct xdg_surface_listener xdg_surface_listener = {xdg_configure};

/* Only stores the size; it takes effect in xdg_configure, which closes the configure sequence. */
static void top_configure(void* d, struct xdg_toplevel* t, int32_t w, int32_t h, struct wl_array* states) {
  g_pending_w = w;
  g_pending_h = h;
}
static void top_close(void* d, struct xdg_toplevel* t) { g_closed = 1; }
static void top_bounds(void* d, struct xdg_toplevel* t, int32_t w, int32_t h) {}
static void top_caps(void* d, struct xdg_toplevel* t, struct wl_array* caps) {}
static const struct xdg_toplevel_listener top_listener = {top_configure, top_close, top_bounds, top_caps};

/* The empty handlers must stay: libwayland aborts when an event arrives whose listener entry is
   NULL. */
static void p_enter(void* d, struct wl_pointer* p, uint32_t s, struct wl_surface* f, wl_fixed_t x, wl_fixed_t y) {}
static void p_leave(void* d, struct wl_pointer* p, uint32_t s, struct wl_surface* f) {}
static void p_motion(void* d, struct wl_pointer* p, uint32_t t, wl_fixed_t x, wl_fixed_t y) {}
static void p_button(void* d, struct wl_pointer* p, uint32_t s, uint32_t t, uint32_t b, uint32_t st) {}
static void p_axis(void* d, struct wl_pointer* p, uint32_t t, uint32_t axis, wl_fixed_t v) {}
/* Applies the notches gathered since the last frame as one scroll, so several in a frame cost at
   most one redraw. */
static void p_frame(void* d, struct wl_pointer* p) {
  if (g_notches != 0) scroll_by(g_notches);
  g_notches = 0;
}
static void p_source(void* d, struct wl_pointer* p, uint32_t s) {}
static void p_stop(void* d, struct wl_pointer* p, uint32_t t, uint32_t a) {}
static void p_discrete(void* d, struct wl_pointer* p, uint32_t axis, int32_t n) {
  if (axis == WL_POINTER_AXIS_VERTICAL_SCROLL) g_notches += n;
}
static void p_value120(void* d, struct wl_pointer* p, uint32_t axis, int32_t v) {}
static const struct wl_pointer_listener pointer_listener = {p_enter, p_leave, p_motion, p_button, p_axis,
                                                            p_frame, p_source, p_stop, p_discrete, p_value120};

static void seat_caps(void* d, struct wl_seat* s, uint32_t caps) {
  /* Static, so a repeated capabilities event doesn't take a second pointer and count each notch
     twice. */
  static struct wl_pointer* pointer;
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
    pointer = wl_seat_get_pointer(s);
    wl_pointer_add_listener(pointer, &pointer_listener, NULL);
  }
}
static void seat_name(void* d, struct wl_seat* s, const char* n) {}
static const struct wl_seat_listener seat_listener = {seat_caps, seat_name};

static void global(void* d, struct wl_registry* r, uint32_t name, const char* iface, uint32_t v) {
  if (!strcmp(iface, wl_compositor_interface.name)) {
    /* Version 4 is the first with wl_surface_damage_buffer, which draw() uses. */
    g_compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
  } else if (!strcmp(iface, wl_shm_interface.name)) {
    g_shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
  } else if (!strcmp(iface, xdg_wm_base_interface.name)) {
    g_wm = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
    xdg_wm_base_add_listener(g_wm, &wm_listener, NULL);
  } else if (!strcmp(iface, wl_seat_interface.name) && !g_seat) {
    /* Frame and discrete axis events start at version 5; the cap keeps out version 8, which
       replaces discrete steps with value120. */
    g_seat = wl_registry_bind(r, name, &wl_seat_interface, v < 5 ? v : 5);
    wl_seat_add_listener(g_seat, &seat_listener, NULL);
  }
}
static void global_remove(void* d, struct wl_registry* r, uint32_t name) {}
static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--page")) g_page = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--step")) g_step = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--header")) g_header = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--app-id")) g_app_id = argv[i + 1];
  }
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "wl_scroll_window: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  /* Waits until the announced globals have been bound. The seat isn't required below: without one
     the page is shown but can't scroll. */
  wl_display_roundtrip(display);
  if (!g_compositor || !g_shm || !g_wm) {
    fprintf(stderr, "wl_scroll_window: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  g_surface = wl_compositor_create_surface(g_compositor);
  g_xdg_surface = xdg_wm_base_get_xdg_surface(g_wm, g_surface);
  xdg_surface_add_listener(g_xdg_surface, &xdg_surface_listener, NULL);
  g_toplevel = xdg_surface_get_toplevel(g_xdg_surface);
  xdg_toplevel_add_listener(g_toplevel, &top_listener, NULL);
  xdg_toplevel_set_app_id(g_toplevel, g_app_id);
  xdg_toplevel_set_title(g_toplevel, "scroll window");
  /* This first commit carries no buffer: xdg-shell demands it before the first configure, and
     attaching a buffer earlier is a protocol error. */
  wl_surface_commit(g_surface);
  int ready = 0;
  while (!g_closed && wl_display_dispatch(display) >= 0) {
    if (g_drawn && !ready) {
      /* Lets the compositor process the first drawing before READY is printed. A configure handled
         during this wait redraws too, so the size printed is the latest. */
      wl_display_roundtrip(display);
      printf("READY %dx%d\n", g_width, g_height);
      fflush(stdout);
      ready = 1;
    }
  }
  return 0;
}
