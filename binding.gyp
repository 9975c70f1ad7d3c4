{
  # The source lists live in sources.gypi, which CMake reads too: the C++
  # tests compile exactly what ships. Each platform's backend is a list of
  # its own, chosen below.
  "includes": ["sources.gypi"],
  "target_defaults": {
    "include_dirs": [
      "<(module_root_dir)",
      "<!(node -p \"require('node-addon-api').include_dir\")"
    ],
    "defines": [
      "NAPI_VERSION=8",
      "NODE_ADDON_API_CPP_EXCEPTIONS",
      "NODE_ADDON_API_CPP_EXCEPTIONS_ALL",
      "NODE_ADDON_API_DISABLE_DEPRECATED",
      "NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS"
    ],
    "conditions": [
      ["OS=='linux'", {
        "cflags_cc": ["-std=c++17", "-Wall", "-Wextra", "-Wno-unused-parameter", "-fexceptions", "-fPIC", "-O3"],
        "cflags_cc!": ["-fno-exceptions", "-std=gnu++17", "-std=gnu++14", "-std=gnu++1y"],
        "cflags": ["-Wall", "-Wextra", "-fPIC", "-O3"],
        "defines": ["DCAP_PLATFORM_X11"]
      }],
      # Windows with MSVC (node-gyp on a Windows machine; not built on the
      # Linux machines, where scripts/build-win32.js cross-builds the same
      # lists with mingw-w64). node-gyp links its own delay-load hook.
      ['OS=="win"', {
        "defines": ["NOMINMAX", "WIN32_LEAN_AND_MEAN", "_HAS_EXCEPTIONS=1"],
        "msvs_settings": {
          "VCCLCompilerTool": {"ExceptionHandling": 1, "AdditionalOptions": ["/std:c++17", "/utf-8"]}
        }
      }]
    ],
    # macOS (node-gyp on a Mac; checked here by scripts/check-mac-build.js):
    # Node's common.gypi turns C++ exceptions off for every target. These
    # settings are applied after it (target_conditions come last), so every
    # target builds with exceptions. The add-ons need macOS 10.15 (the
    # screen-recording permission).
    "target_conditions": [
      ["OS=='mac'", {
        "xcode_settings": {
          "CLANG_CXX_LANGUAGE_STANDARD": "c++17",
          "CLANG_CXX_LIBRARY": "libc++",
          "GCC_ENABLE_CPP_EXCEPTIONS": "YES",
          "MACOSX_DEPLOYMENT_TARGET": "10.15",
          "WARNING_CFLAGS": ["-Wall", "-Wextra", "-Wno-unused-parameter"]
        }
      }]
    ]
  },
  "targets": [
    {
      "target_name": "dcap_common",
      "type": "static_library",
      "sources": ["<@(common_sources)"],
      "conditions": [
        ["OS=='linux'", {
          "sources": ["<@(posix_sources)", "<@(linux_codec_sources)"],
          "include_dirs": ["/usr/include/stb"],
          "link_settings": {
            "libraries": ["-lpng", "-lturbojpeg", "-ljpeg", "-lgif", "-lz"]
          }
        }],
        ['OS=="win"', {
          "sources": ["<@(win32_sources)"],
          "link_settings": {
            "libraries": ["gdiplus.lib", "ole32.lib", "gdi32.lib", "user32.lib", "bcrypt.lib"]
          }
        }],
        # macOS: the POSIX file writer; no image codec yet (its calls fail
        # with a reason), so the stitch tool links and says so.
        ["OS=='mac'", {
          "sources": ["<@(posix_sources)", "<@(no_codec_sources)"]
        }]
      ]
    },
    {
      "target_name": "dcap_platform",
      "type": "static_library",
      "conditions": [
        ["OS=='linux'", {
          "sources": ["<@(x11_sources)"],
          "link_settings": {
            "libraries": ["-lX11", "-lX11-xcb", "-lxcb", "-lXext", "-lXfixes", "-lXtst", "-lXrandr", "-lXdamage", "-lpthread"]
          }
        }],
        ['OS=="win"', {
          "sources": ["<@(win32_rules_sources)"]
        }],
        # No scrolling-capture backend on macOS.
        ["OS=='mac'", {"type": "none"}]
      ]
    },
    {
      "target_name": "strata_core",
      "type": "static_library",
      "sources": ["<@(core_sources)"]
    },
    {
      "target_name": "binding",
      "conditions": [
        ["OS!='mac'", {
          "sources": ["<@(binding_sources)"],
          "dependencies": ["dcap_platform", "dcap_common"]
        }],
        # macOS: module "binding" with its own entry over the macOS core.
        ["OS=='mac'", {
          "sources": ["<@(macos_binding_sources)", "<@(macos_logic_sources)", "<@(macos_sources)"],
          "includes": ["binding_macos.gypi"]
        }]
      ]
    },
    {
      "target_name": "codec",
      "sources": ["<@(codec_addon_sources)"],
      "dependencies": ["dcap_common"]
    },
    {
      "target_name": "strata",
      "conditions": [
        # No scrolling-capture backend on macOS.
        ["OS!='mac'", {
          "sources": ["<@(strata_sources)"],
          "dependencies": ["strata_core", "dcap_platform", "dcap_common"]
        }, {
          "type": "none"
        }]
      ]
    },
    {
      # macOS only: the package's internal "screenImage" (a capture with its
      # geometry, for index.js's captureScreenImage).
      "target_name": "screen_image",
      "conditions": [
        ["OS=='mac'", {
          "sources": ["<@(macos_screen_image_sources)", "<@(macos_logic_sources)", "<@(macos_sources)"],
          "includes": ["binding_macos.gypi"],
          # The Objective-C runtime has one class of a name per process;
          # "binding" keeps the platform class's own name.
          "defines": ["DCAP_MACOS_PLATFORM_CLASS=DcapScreenImageCore"]
        }, {
          "type": "none"
        }]
      ]
    },
    {
      "target_name": "stitch",
      "type": "executable",
      "sources": ["<@(stitch_tool_sources)"],
      "dependencies": ["strata_core", "dcap_common"]
    }
  ]
}
