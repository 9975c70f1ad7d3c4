{
  # The macOS add-ons' build settings (Apple's toolchain; this file is read
  # on every platform but only used under OS=='mac'). Objective-C++ with
  # manual reference counting, C++17 with exceptions, and the frameworks of
  # the window server, AppKit and Foundation.
  "xcode_settings": {
    "CLANG_CXX_LANGUAGE_STANDARD": "c++17",
    "CLANG_CXX_LIBRARY": "libc++",
    "CLANG_ENABLE_OBJC_ARC": "NO",
    "GCC_ENABLE_CPP_EXCEPTIONS": "YES",
    "GCC_ENABLE_OBJC_EXCEPTIONS": "YES",
    "MACOSX_DEPLOYMENT_TARGET": "10.15",
    # Every symbol binds when the add-on loads: a platform file left out of
    # the build fails at require, not at the first call.
    "OTHER_LDFLAGS": ["-Wl,-bind_at_load"],
    # CGWindowListCreateImage is deprecated since macOS 14 (and obsoleted for
    # a deployment target of 15): it is still the capture's interface, so the
    # deployment target stays below 15.
    "WARNING_CFLAGS": ["-Wall", "-Wextra", "-Wno-deprecated-declarations"]
  },
  "link_settings": {
    "libraries": [
      "$(SDKROOT)/System/Library/Frameworks/AppKit.framework",
      "$(SDKROOT)/System/Library/Frameworks/CoreFoundation.framework",
      "$(SDKROOT)/System/Library/Frameworks/CoreGraphics.framework",
      "$(SDKROOT)/System/Library/Frameworks/Foundation.framework"
    ]
  }
}
