/*
 * Moves and clicks a pointer of a wlroots compositor, as a user would
 * (zwlr_virtual_pointer_v1), for the tests:
 *
 *   wl_pointer X Y W H [click | rclick | scroll N]
 *
 * moves to (X, Y) of a W x H layout and, with "click", presses and releases
 * the left button there ("rclick": the right one); with "scroll N", turns the wheel N notches (down
 * for N > 0, up for N < 0), one frame each. Exits once the compositor has
 * taken it all.
 *
 *   wl_pointer
 *
 * keeps one pointer and reads such commands ("X Y W H [click | ...]") from
 * standard input, one a line, answering "OK" to each once the compositor has
 * taken it. A pointer that stays gives the seat its pointer for good:
 * clients bind their wl_pointer when the seat first has one, and events
 * sent before that are lost to them.
 */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client.h>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

static struct zwlr_virtual_pointer_manager_v1* g_manager;
static struct wl_seat* g_seat;

static void global(void* d, struct wl_registry* r, uint32_t name, const char* iface, uint32_t v) {
  if (!strcmp(iface, zwlr_virtual_pointer_manager_v1_interface.name)) {
    g_manager = wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
  } else if (!strcmp(iface, wl_seat_interface.name) && !g_seat) {
    g_seat = wl_registry_bind(r, name, &wl_seat_interface, 1);
  }
}
static void global_remove(void* d, struct wl_registry* r, uint32_t name) {}
static const struct wl_registry_listener registry_listener = {global, global_remove};

static void run(struct wl_display* display, struct zwlr_virtual_pointer_v1* p, int argc, char** argv) {
  zwlr_virtual_pointer_v1_motion_absolute(p, 0, (uint32_t)atoi(argv[0]), (uint32_t)atoi(argv[1]),
                                          (uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]));
  zwlr_virtual_pointer_v1_frame(p);
  wl_display_roundtrip(display);
  if (argc > 4 && (!strcmp(argv[4], "click") || !strcmp(argv[4], "rclick"))) {
    uint32_t button = !strcmp(argv[4], "click") ? BTN_LEFT : BTN_RIGHT;
    zwlr_virtual_pointer_v1_button(p, 1, button, WL_POINTER_BUTTON_STATE_PRESSED);
    zwlr_virtual_pointer_v1_frame(p);
    zwlr_virtual_pointer_v1_button(p, 2, button, WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(p);
  } else if (argc > 5 && !strcmp(argv[4], "scroll")) {
    int n = atoi(argv[5]);
    for (int i = 0; i < abs(n); i++) {
      int d = n > 0 ? 1 : -1;
      zwlr_virtual_pointer_v1_axis_source(p, WL_POINTER_AXIS_SOURCE_WHEEL);
      zwlr_virtual_pointer_v1_axis_discrete(p, 3 + i, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                            wl_fixed_from_int(15 * d), d);
      zwlr_virtual_pointer_v1_frame(p);
    }
  }
  wl_display_roundtrip(display);
}

int main(int argc, char** argv) {
  if (argc > 1 && argc < 5) {
    fprintf(stderr, "usage: wl_pointer [X Y W H [click | rclick | scroll N]]\n");
    return 2;
  }
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) return 1;
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!g_manager) {
    fprintf(stderr, "wl_pointer: no zwlr_virtual_pointer_manager_v1\n");
    return 1;
  }
  struct zwlr_virtual_pointer_v1* p = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(g_manager, g_seat);
  wl_display_roundtrip(display);
  if (argc > 1) {
    run(display, p, argc - 1, argv + 1);
  } else {
    printf("READY\n");
    fflush(stdout);
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
      char* words[8];
      int n = 0;
      for (char* w = strtok(line, " \t\n"); w && n < 8; w = strtok(NULL, " \t\n")) words[n++] = w;
      if (n >= 4) run(display, p, n, words);
      printf("OK\n");
      fflush(stdout);
    }
  }
  zwlr_virtual_pointer_v1_destroy(p);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
