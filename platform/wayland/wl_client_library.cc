// The wl_* client functions, forwarded to libwayland-client.so.0 loaded at
// run time (see wl_client_library.h). Only what the backend and the
// scanner's generated inline functions call is here.
//
// Requests go out through the library's wl_proxy_marshal_array_flags: the
// variadic wl_proxy_marshal_flags that generated code calls cannot forward
// its arguments, so they are read here by the message's signature, the way
// the library reads them itself.

#include "platform/wayland/wl_client_library.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

#pragma GCC visibility push(hidden)
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>
#include <wayland-util.h>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace dcap {
namespace wayland {
namespace {

// Every interface the backend's generated code defines, to find a proxy's
// own interface (and so a request's signature) from its class name.
const wl_interface* const kInterfaces[] = {
    &wl_display_interface,
    &wl_registry_interface,
    &wl_callback_interface,
    &wl_compositor_interface,
    &wl_shm_pool_interface,
    &wl_shm_interface,
    &wl_buffer_interface,
    &wl_surface_interface,
    &wl_region_interface,
    &wl_seat_interface,
    &wl_pointer_interface,
    &wl_keyboard_interface,
    &wl_touch_interface,
    &wl_output_interface,
    &wl_subcompositor_interface,
    &wl_subsurface_interface,
    &zxdg_output_manager_v1_interface,
    &zxdg_output_v1_interface,
    &zwlr_screencopy_manager_v1_interface,
    &zwlr_screencopy_frame_v1_interface,
    &zwlr_foreign_toplevel_manager_v1_interface,
    &zwlr_foreign_toplevel_handle_v1_interface,
    &zwlr_layer_shell_v1_interface,
    &zwlr_layer_surface_v1_interface,
    &zwlr_virtual_pointer_manager_v1_interface,
    &zwlr_virtual_pointer_v1_interface,
    &xdg_wm_base_interface,
    &xdg_positioner_interface,
    &xdg_surface_interface,
    &xdg_toplevel_interface,
    &xdg_popup_interface,
};

const wl_interface* interfaceNamed(const char* name) {
  if (name == nullptr) return nullptr;
  for (const wl_interface* i : kInterfaces) {
    if (std::strcmp(i->name, name) == 0) return i;
  }
  return nullptr;
}

struct Library {
  void* handle = nullptr;
  std::string error;

#define DCAP_WL_FUNCTIONS(X)                                                                     \
  X(wl_proxy_marshal_array_flags, wl_proxy*, wl_proxy*, uint32_t, const wl_interface*, uint32_t, \
    uint32_t, wl_argument*)                                                                      \
  X(wl_proxy_destroy, void, wl_proxy*)                                                           \
  X(wl_proxy_add_listener, int, wl_proxy*, void (**)(void), void*)                               \
  X(wl_proxy_set_user_data, void, wl_proxy*, void*)                                              \
  X(wl_proxy_get_user_data, void*, wl_proxy*)                                                    \
  X(wl_proxy_get_version, uint32_t, wl_proxy*)                                                   \
  X(wl_proxy_get_id, uint32_t, wl_proxy*)                                                        \
  X(wl_proxy_get_class, const char*, wl_proxy*)                                                  \
  X(wl_display_connect, wl_display*, const char*)                                                \
  X(wl_display_disconnect, void, wl_display*)                                                    \
  X(wl_display_get_fd, int, wl_display*)                                                         \
  X(wl_display_dispatch, int, wl_display*)                                                       \
  X(wl_display_dispatch_pending, int, wl_display*)                                               \
  X(wl_display_get_error, int, wl_display*)                                                      \
  X(wl_display_flush, int, wl_display*)                                                          \
  X(wl_display_roundtrip, int, wl_display*)                                                      \
  X(wl_display_prepare_read, int, wl_display*)                                                   \
  X(wl_display_cancel_read, void, wl_display*)                                                   \
  X(wl_display_read_events, int, wl_display*)

#define DCAP_WL_POINTER(name, ret, ...) ret (*name)(__VA_ARGS__) = nullptr;
  DCAP_WL_FUNCTIONS(DCAP_WL_POINTER)
#undef DCAP_WL_POINTER

  Library() {
    // The versioned name: what the runtime package installs (the unversioned
    // one comes only with the development files).
    handle = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      error = std::string("the Wayland client library libwayland-client.so.0 cannot be loaded (") +
              (why ? why : "not found") + "); install it (Debian: libwayland-client0)";
      return;
    }
#define DCAP_WL_RESOLVE(name, ret, ...)                                      \
  name = reinterpret_cast<ret (*)(__VA_ARGS__)>(dlsym(handle, #name));       \
  if (name == nullptr && error.empty()) {                                    \
    error = "the Wayland client library libwayland-client.so.0 lacks " #name \
            " (version "                                                     \
            "1.20 or later is needed)";                                      \
  }
    DCAP_WL_FUNCTIONS(DCAP_WL_RESOLVE)
#undef DCAP_WL_RESOLVE
  }
};

Library& library() {
  // Never unloaded: connections may outlive any owner while the process exits.
  static Library* lib = new Library();
  return *lib;
}

// The library as loaded; only reached after loadClientLibrary succeeded.
Library& lib() { return library(); }

}  // namespace

bool loadClientLibrary(std::string& error) {
  if (!library().error.empty()) {
    error = library().error;
    return false;
  }
  return true;
}

}  // namespace wayland
}  // namespace dcap

using dcap::wayland::lib;

// The most arguments a message has (the library's own bound).
constexpr int kMaxArgs = 20;

extern "C" {

wl_proxy* wl_proxy_marshal_flags(wl_proxy* proxy, uint32_t opcode, const wl_interface* interface,
                                 uint32_t version, uint32_t flags, ...) {
  const wl_interface* own = dcap::wayland::interfaceNamed(lib().wl_proxy_get_class(proxy));
  if (own == nullptr || opcode >= static_cast<uint32_t>(own->method_count)) return nullptr;
  const char* signature = own->methods[opcode].signature;
  wl_argument args[kMaxArgs];
  std::memset(args, 0, sizeof args);
  va_list ap;
  va_start(ap, flags);
  int count = 0;
  for (const char* s = signature; *s != '\0' && count < kMaxArgs; ++s) {
    switch (*s) {
      case 'i':
        args[count++].i = va_arg(ap, int32_t);
        break;
      case 'u':
        args[count++].u = va_arg(ap, uint32_t);
        break;
      case 'f':
        args[count++].f = va_arg(ap, wl_fixed_t);
        break;
      case 's':
        args[count++].s = va_arg(ap, const char*);
        break;
      case 'o':
      case 'n':
        // A new id goes in as a placeholder object, as the library reads it.
        args[count++].o = va_arg(ap, wl_object*);
        break;
      case 'a':
        args[count++].a = va_arg(ap, wl_array*);
        break;
      case 'h':
        args[count++].h = va_arg(ap, int32_t);
        break;
      default:  // '?' (nullable) and the version digits
        break;
    }
  }
  va_end(ap);
  return lib().wl_proxy_marshal_array_flags(proxy, opcode, interface, version, flags, args);
}

void wl_proxy_destroy(wl_proxy* proxy) { lib().wl_proxy_destroy(proxy); }

int wl_proxy_add_listener(wl_proxy* proxy, void (**implementation)(void), void* data) {
  return lib().wl_proxy_add_listener(proxy, implementation, data);
}

void wl_proxy_set_user_data(wl_proxy* proxy, void* data) {
  lib().wl_proxy_set_user_data(proxy, data);
}

void* wl_proxy_get_user_data(wl_proxy* proxy) { return lib().wl_proxy_get_user_data(proxy); }

uint32_t wl_proxy_get_version(wl_proxy* proxy) { return lib().wl_proxy_get_version(proxy); }

uint32_t wl_proxy_get_id(wl_proxy* proxy) { return lib().wl_proxy_get_id(proxy); }

const char* wl_proxy_get_class(wl_proxy* proxy) { return lib().wl_proxy_get_class(proxy); }

wl_display* wl_display_connect(const char* name) { return lib().wl_display_connect(name); }

void wl_display_disconnect(wl_display* display) { lib().wl_display_disconnect(display); }

int wl_display_get_fd(wl_display* display) { return lib().wl_display_get_fd(display); }

int wl_display_dispatch(wl_display* display) { return lib().wl_display_dispatch(display); }

int wl_display_dispatch_pending(wl_display* display) {
  return lib().wl_display_dispatch_pending(display);
}

int wl_display_get_error(wl_display* display) { return lib().wl_display_get_error(display); }

int wl_display_flush(wl_display* display) { return lib().wl_display_flush(display); }

int wl_display_roundtrip(wl_display* display) { return lib().wl_display_roundtrip(display); }

int wl_display_prepare_read(wl_display* display) { return lib().wl_display_prepare_read(display); }

void wl_display_cancel_read(wl_display* display) { lib().wl_display_cancel_read(display); }

int wl_display_read_events(wl_display* display) { return lib().wl_display_read_events(display); }

}  // extern "C"
#pragma GCC visibility pop
