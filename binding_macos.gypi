{
  # The macOS add-ons' own build settings (Apple's toolchain; this file is
  # read on every platform but only used under OS=='mac'; the C++ settings of
  # every target are binding.gyp's). Objective-C++ with manual reference
  # counting, and the frameworks of the window server: CoreGraphics,
  # CoreFoundation, Foundation, and ScreenCaptureKit linked weakly (it exists
  # from macOS 12.3; its screenshot call from 14), so the add-ons load on
  # 10.15 and later. CGWindowListCreateImage, deprecated in macOS 14, is
  # looked up at run time, not linked.
  "xcode_settings": {
    "CLANG_ENABLE_OBJC_ARC": "NO",
    "GCC_ENABLE_OBJC_EXCEPTIONS": "YES",
    "OTHER_LDFLAGS": ["-weak_framework", "ScreenCaptureKit"]
  },
  "link_settings": {
    "libraries": [
      "$(SDKROOT)/System/Library/Frameworks/CoreFoundation.framework",
      "$(SDKROOT)/System/Library/Frameworks/CoreGraphics.framework",
      "$(SDKROOT)/System/Library/Frameworks/Foundation.framework"
    ]
  }
}
