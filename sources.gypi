{
  "variables": {
    "common_sources": [
      "common/conversion_pool.cc",
      "common/image.cc",
      "common/listed_windows.cc",
      "common/save_image.cc",
      "common/screen_layout.cc",
      "common/utf8.cc",
      "common/window_filter.cc"
    ],
    "core_sources": [
      "strata/core/capture_control.cc",
      "strata/core/overlay_canvas.cc",
      "strata/core/picking.cc",
      "strata/core/region_drag.cc",
      "strata/core/scroll_capture.cc",
      "strata/core/scroll_method.cc",
      "strata/core/stitch_axis.cc",
      "strata/core/stitch_tool.cc",
      "strata/core/stitcher.cc"
    ],
    "posix_sources": [
      "platform/linux/file_io_posix.cc"
    ],
    "linux_codec_sources": [
      "platform/linux/codec.cc",
      "platform/linux/png_stream.cc"
    ],
    "x11_sources": [
      "platform/x11/x11_capture_host.cc",
      "platform/x11/x11_connection.cc",
      "platform/x11/x11_desktop.cc",
      "platform/x11/x11_error_routing.cc",
      "platform/x11/x11_error_trap.cc",
      "platform/x11/x11_overlay_window.cc",
      "platform/x11/x11_pixel_format.cc",
      "platform/x11/x11_screen_grabber.cc",
      "platform/x11/x11_shm_pool.cc",
      "platform/x11/x11_window_tree.cc"
    ],
    "wayland_sources": [
      "platform/wayland/dbus_library.cc",
      "platform/wayland/desktop_services.cc",
      "platform/wayland/wayland_capture_host.cc",
      "platform/wayland/wayland_choice.cc",
      "platform/wayland/wayland_desktop.cc",
      "platform/wayland/wl_client_library.cc"
    ],
    "win32_rules_sources": [
      "platform/win32/win32_window_classes.cc"
    ],
    "win32_sources": [
      "platform/win32/gdiplus_session.cc",
      "platform/win32/win32_capture_host.cc",
      "platform/win32/win32_codec.cc",
      "platform/win32/win32_desktop.cc",
      "platform/win32/win32_file_io.cc",
      "platform/win32/win32_overlay_window.cc",
      "platform/win32/win32_text.cc"
    ],
    "win32_mingw_sources": [
      "platform/win32/delay_load_hook.cc"
    ],
    "macos_logic_sources": [
      "platform/macos/macos_bitmap.cc",
      "platform/macos/macos_display.cc",
      "platform/macos/macos_window_list.cc"
    ],
    "macos_sources": [
      "platform/macos/macos_backend.cc",
      "platform/macos/macos_desktop.mm"
    ],
    "macos_fake_sources": [
      "tests/macos_fake/fake_window_server.mm"
    ],
    "fake_sources": [
      "tests/fake/fake_desktop.cc",
      "tests/fake/recording_surface.cc",
      "tests/fake/stitch_check.cc"
    ],
    "no_codec_sources": [
      "tests/fake/codec_unavailable.cc"
    ],
    "binding_sources": [
      "binding/native/addon.cc"
    ],
    "codec_addon_sources": [
      "binding/native/codec_addon.cc"
    ],
    "strata_sources": [
      "strata/addon.cc"
    ],
    "stitch_tool_sources": [
      "tools/stitch.cc"
    ],
    "macos_binding_sources": [
      "binding/native/addon_macos.cc"
    ],
    "macos_screen_image_sources": [
      "binding/native/screen_image_macos.cc"
    ]
  }
}
