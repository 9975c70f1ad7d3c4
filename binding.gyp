{
  "target_defaults": {
    "cflags_cc": ["-std=c++17", "-Wall", "-Wextra", "-Wno-unused-parameter", "-Wno-cast-function-type", "-fPIC", "-O3"],
    "cflags_cc!": ["-fno-exceptions", "-std=gnu++17", "-std=gnu++14", "-std=gnu++1y"],
    "cflags": ["-Wall", "-Wextra", "-fPIC", "-O3"],
    "include_dirs": ["<(module_root_dir)"],
    "defines": ["DCAP_PLATFORM_X11"]
  },
  "targets": [
    {
      "target_name": "dcap_common",
      "type": "static_library",
      "sources": [
        "<!@(ls -1 common/*.cc)",
        "<!@(ls -1 platform/linux/*.cc)"
      ],
      "include_dirs": ["/usr/include/stb"],
      "link_settings": {
        "libraries": ["-lpng", "-lturbojpeg", "-ljpeg", "-lgif", "-lz"]
      }
    },
    {
      "target_name": "dcap_x11",
      "type": "static_library",
      "sources": ["<!@(ls -1 platform/x11/*.cc)"],
      "link_settings": {
        "libraries": ["-lX11", "-lX11-xcb", "-lxcb", "-lXext", "-lXfixes", "-lXtst", "-lXrandr", "-lpthread"]
      }
    },
    {
      "target_name": "strata_core",
      "type": "static_library",
      "sources": ["<!@(ls -1 strata/core/*.cc)"]
    },
    {
      "target_name": "binding",
      "sources": ["binding/native/addon.cc"],
      "include_dirs": ["<!(node -e \"require('nan')\")"],
      "dependencies": ["dcap_x11", "dcap_common"]
    },
    {
      "target_name": "codec",
      "sources": ["binding/native/codec_addon.cc"],
      "include_dirs": ["<!(node -e \"require('nan')\")"],
      "dependencies": ["dcap_common"]
    },
    {
      "target_name": "strata",
      "sources": ["strata/addon.cc"],
      "include_dirs": ["<!(node -e \"require('nan')\")"],
      "dependencies": ["strata_core", "dcap_x11", "dcap_common"]
    },
    {
      "target_name": "stitch",
      "type": "executable",
      "sources": ["tools/stitch.cc"],
      "dependencies": ["strata_core", "dcap_common"]
    }
  ]
}
