// The window server side of the macOS desktop capture add-on: the desktop
// image, the displays and the on-screen window list, turned into plain
// records for macos_bitmap.cc, macos_display.cc and macos_window_list.cc,
// which do the rest.
//
// Capture. Without the screen-recording grant the window server still gives
// an image, of the wallpaper and menu bar only, so the grant is checked
// first and no grant gives no image. The displays' layout (macos_display.h)
// fixes the composed image's size; a bitmap context over the block that
// script's Buffer will own receives the picture, so the pixels are copied
// once, by the window server's own drawing, in the order the channel step
// takes (padding byte, R, G, B). The picture comes from ScreenCaptureKit's
// screenshot call where it exists (macOS 14 and later; one call per
// display, each drawn into its part of the image) and otherwise from
// CGWindowListCreateImage, which is looked up by name: it is deprecated in
// macOS 14 and gone from newer SDKs, and the add-on must load (and list
// windows) where it is missing.
//
// Written for manual reference counting and within the Objective-C that
// both Apple's toolchain and clang with GNUstep compile (no ARC, no
// subscripting syntax, no auto-synthesised properties), so that the same
// file is compile-checked on Linux against GNUstep and the project's
// stand-ins for CoreGraphics and ScreenCaptureKit.
//
// The bridge functions (macos_bridge.h) write nothing to standard output:
// the add-ons' entries write their diagnostic lines.
//
// Exceptions: no C++ exception passes through this file (the calls into
// plain code here are noexcept), and Objective-C exceptions stop at the
// bridge functions; every object made on the way is released in @finally
// blocks, so an exception leaks nothing.

#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "platform/macos/macos_bridge.h"

using dcap::macos::CaptureGeometry;
using dcap::macos::CapturePath;
using dcap::macos::DesktopLayout;
using dcap::macos::DisplayInfo;
using dcap::WindowBounds;
using dcap::macos::WindowDescription;

// Each add-on links this file into its own binary; each names the class
// differently (the build sets DCAP_MACOS_PLATFORM_CLASS), since the
// Objective-C runtime has one class of a name per process.
#ifndef DCAP_MACOS_PLATFORM_CLASS
#define DCAP_MACOS_PLATFORM_CLASS KivNativeUtilsCore
#endif

@interface DCAP_MACOS_PLATFORM_CLASS : NSObject
- (int64_t)createScreenShot:(uint8_t**)out geometry:(CaptureGeometry*)geometry;
- (BOOL)getDesktopWindowBounds:(std::vector<WindowBounds>*)out;
@end

namespace {

// A function of this binary, whose address names the binary to dladdr.
void inThisBinary() {}

// The largest image the capture composes: 16384 x 16384 pixels (1 GiB of
// pixels; the add-on refuses Buffers above 2^30 - 1 bytes anyway).
constexpr int64_t kMaxImagePixels = int64_t{16384} * 16384;

// How long a capture waits for ScreenCaptureKit's completion.
constexpr auto kCompletionTimeout = std::chrono::seconds(10);

// The value under `key` when it is of `cls`, else nil.
id valueOfClass(NSDictionary* entry, CFStringRef key, Class cls) {
  id value = [entry objectForKeyedSubscript:(NSString*)key];
  return [value isKindOfClass:cls] ? value : nil;
}

const char* utf8OrNull(NSString* text) { return text != nil ? [text UTF8String] : NULL; }

// CGWindowListCreateImage, looked up in this binary's own dependencies (the
// CoreGraphics it links) and then everywhere; null where it does not exist.
typedef CGImageRef (*WindowListCreateImage)(CGRect, CGWindowListOption, CGWindowID,
                                            CGWindowImageOption);

WindowListCreateImage legacyCaptureCall() {
  static const WindowListCreateImage call = [] {
    void* symbol = NULL;
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&inThisBinary), &self) != 0 && self.dli_fname != NULL) {
      void* handle = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
      if (handle != NULL) {
        symbol = dlsym(handle, "CGWindowListCreateImage");
        dlclose(handle);
      }
    }
    if (symbol == NULL) symbol = dlsym(RTLD_DEFAULT, "CGWindowListCreateImage");
    return reinterpret_cast<WindowListCreateImage>(symbol);
  }();
  return call;
}

// ScreenCaptureKit's screenshot call: macOS 14 and later, with the weakly
// linked framework present.
bool screenshotCallAvailable() {
  if (@available(macOS 14.0, *)) {
    Class manager = [SCScreenshotManager class];
    return manager != nil && [manager respondsToSelector:@selector
                                      (captureImageWithFilter:configuration:completionHandler:)];
  }
  return false;
}

CapturePath capturePathNow() {
  if (screenshotCallAvailable()) return CapturePath::kScreenCaptureKit;
  if (legacyCaptureCall() != NULL) return CapturePath::kCoreGraphics;
  return CapturePath::kNone;
}

// The active displays with their bounds (points) and pixel widths; none
// when memory runs out.
std::vector<DisplayInfo> activeDisplays() {
  std::vector<DisplayInfo> displays;
  try {
    displays.reserve(32);  // the most the list below gives: no allocation after this
  } catch (const std::bad_alloc&) {
    return displays;
  }
  CGDirectDisplayID ids[32];
  uint32_t count = 0;
  if (CGGetActiveDisplayList(32, ids, &count) != kCGErrorSuccess) return displays;
  const CGDirectDisplayID mainId = CGMainDisplayID();
  for (uint32_t i = 0; i < count && i < 32; ++i) {
    DisplayInfo d;
    d.id = ids[i];
    const CGRect b = CGDisplayBounds(ids[i]);
    d.x = b.origin.x;
    d.y = b.origin.y;
    d.width = b.size.width;
    d.height = b.size.height;
    d.main = ids[i] == mainId;
    CGDisplayModeRef mode = CGDisplayCopyDisplayMode(ids[i]);
    if (mode != NULL) {
      d.pixelWidth = static_cast<int64_t>(CGDisplayModeGetPixelWidth(mode));
      CGDisplayModeRelease(mode);
    }
    displays.push_back(d);
  }
  return displays;
}

DesktopLayout currentLayout() {
  return dcap::macos::composeLayout(activeDisplays(), kMaxImagePixels);
}

CGRect rectOf(const double r[4]) {
  CGRect rect;
  rect.origin.x = r[0];
  rect.origin.y = r[1];
  rect.size.width = r[2];
  rect.size.height = r[3];
  return rect;
}

// What one asynchronous ScreenCaptureKit call delivers. The completion
// handler shares it with the waiting thread; when the wait has given up,
// the late completion releases what it was given itself.
struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  id object = nil;          // retained
  CGImageRef image = NULL;  // retained

  void deliver(id o, CGImageRef i) {
    std::lock_guard<std::mutex> lock(mutex);
    if (abandoned) return;
    object = [o retain];
    image = i != NULL ? CGImageRetain(i) : NULL;
    finished = true;
    done.notify_all();
  }

  // Waits on the calling thread; false (and nothing kept) after the timeout.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    if (done.wait_for(lock, kCompletionTimeout, [this] { return finished; })) return true;
    abandoned = true;
    return false;
  }

  ~Completion() {
    [object release];
    if (image != NULL) CGImageRelease(image);
  }
};

// Draws each display's screenshot into its part of `context`. False when the
// framework gave no content (no grant) or a display no image; a display the
// framework does not offer (a mirror) stays black.
bool drawWithScreenCaptureKit(CGContextRef context, const DesktopLayout& layout)
    __attribute__((availability(macos, introduced = 14.0)));

bool drawWithScreenCaptureKit(CGContextRef context, const DesktopLayout& layout) {
  std::shared_ptr<Completion> content = std::make_shared<Completion>();
  [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent* shareable,
                                                                 NSError* /*error*/) {
    content->deliver(shareable, NULL);
  }];
  if (!content->wait() || content->object == nil) return false;
  NSArray* available = [(SCShareableContent*)content->object displays];

  for (const DisplayInfo& d : layout.displays) {
    SCDisplay* display = nil;
    for (NSUInteger i = 0; i < [available count]; ++i) {
      SCDisplay* candidate = [available objectAtIndex:i];
      if ([candidate displayID] == d.id) display = candidate;
    }
    if (display == nil) continue;

    SCContentFilter* filter = nil;
    SCStreamConfiguration* config = nil;
    std::shared_ptr<Completion> shot = std::make_shared<Completion>();
    @try {
      filter = [[SCContentFilter alloc] initWithDisplay:display excludingWindows:[NSArray array]];
      config = [[SCStreamConfiguration alloc] init];
      // The display at its own backing scale; the draw below scales it to
      // the composed image's.
      const double scale = dcap::macos::backingScale(d);
      [config setWidth:static_cast<size_t>(d.width * scale + 0.5)];
      [config setHeight:static_cast<size_t>(d.height * scale + 0.5)];
      [config setShowsCursor:NO];
      [SCScreenshotManager captureImageWithFilter:filter
                                    configuration:config
                                completionHandler:^(CGImageRef image, NSError* /*error*/) {
                                  shot->deliver(nil, image);
                                }];
    } @finally {
      [filter release];
      [config release];
    }
    if (!shot->wait() || shot->image == NULL) return false;
    double r[4];
    layout.drawRect(d, r);
    CGContextDrawImage(context, rectOf(r), shot->image);
  }
  return true;
}

// The composed image from the CoreGraphics call, drawn over the whole
// context (it covers the union of the displays).
bool drawWithCoreGraphics(CGContextRef context, const DesktopLayout& layout,
                          WindowListCreateImage createImage) {
  CGImageRef image = createImage(CGRectInfinite, kCGWindowListOptionOnScreenOnly, kCGNullWindowID,
                                 kCGWindowImageDefault);
  if (image == NULL) return false;
  @try {
    CGRect whole = {{0, 0},
                    {static_cast<CGFloat>(layout.width), static_cast<CGFloat>(layout.height)}};
    CGContextDrawImage(context, whole, image);
  } @finally {
    CGImageRelease(image);
  }
  return true;
}

}  // namespace

@implementation DCAP_MACOS_PLATFORM_CLASS

// The composed image of all displays, drawn once into a malloc'd block.
- (int64_t)createScreenShot:(uint8_t**)out geometry:(CaptureGeometry*)geometry {
  if (geometry != NULL) *geometry = CaptureGeometry{};
  if (!CGPreflightScreenCaptureAccess()) return 0;
  const CapturePath path = c_capturePath();
  if (path == CapturePath::kNone) return 0;
  const DesktopLayout layout = currentLayout();
  if (layout.empty()) return 0;

  const size_t stride = static_cast<size_t>(layout.width) * 4;
  const size_t count = stride * static_cast<size_t>(layout.height);
  // Zeroed: parts of the union that no display covers stay black.
  uint8_t* block = static_cast<uint8_t*>(std::calloc(count, 1));
  if (block == NULL) return dcap::macos::kOutOfMemory;

  CGColorSpaceRef space = NULL;
  CGContextRef context = NULL;
  bool drawn = false;
  @try {
    space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
    if (space != NULL) {
      // Padding byte first, then R, G, B: in memory what the channel step
      // takes, whatever the window server's own byte order.
      context = CGBitmapContextCreate(block, static_cast<size_t>(layout.width),
                                      static_cast<size_t>(layout.height), 8, stride, space,
                                      kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Big);
    }
    if (context != NULL) {
      // A display of a smaller scale is enlarged pixel by pixel, not blurred.
      CGContextSetInterpolationQuality(context, kCGInterpolationNone);
      if (path == CapturePath::kScreenCaptureKit) {
        if (@available(macOS 14.0, *)) drawn = drawWithScreenCaptureKit(context, layout);
      } else {
        drawn = drawWithCoreGraphics(context, layout, legacyCaptureCall());
      }
    }
  } @finally {
    if (context != NULL) CGContextRelease(context);
    if (space != NULL) CGColorSpaceRelease(space);
    if (!drawn) std::free(block);
  }
  if (!drawn) return 0;
  *out = block;
  if (geometry != NULL) {
    *geometry = CaptureGeometry{layout.width, layout.height, static_cast<int64_t>(stride)};
  }
  return static_cast<int64_t>(count);
}

// The on-screen windows in the window server's order, filtered and named by
// appendListedWindow.
- (BOOL)getDesktopWindowBounds:(std::vector<WindowBounds>*)out {
  const bool titlesWithheld = !CGPreflightScreenCaptureAccess();
  CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID);
  BOOL complete = YES;
  @try {
    const CFIndex count = list != NULL ? CFArrayGetCount(list) : 0;
    for (CFIndex i = 0; i < count && complete; ++i) {
      NSDictionary* entry = (NSDictionary*)CFArrayGetValueAtIndex(list, i);
      if (![entry isKindOfClass:[NSDictionary class]]) continue;
      WindowDescription d;
      d.titlesWithheld = titlesWithheld;
      NSNumber* sharing = valueOfClass(entry, kCGWindowSharingState, [NSNumber class]);
      d.hasSharingState = sharing != nil;
      d.sharingState = [sharing intValue];
      d.title = utf8OrNull(valueOfClass(entry, kCGWindowName, [NSString class]));
      d.owner = utf8OrNull(valueOfClass(entry, kCGWindowOwnerName, [NSString class]));
      NSDictionary* bounds = valueOfClass(entry, kCGWindowBounds, [NSDictionary class]);
      CGRect rect = {{0, 0}, {0, 0}};
      if (bounds != nil && CGRectMakeWithDictionaryRepresentation((CFDictionaryRef)bounds, &rect)) {
        d.hasBounds = true;
        d.x = rect.origin.x;
        d.y = rect.origin.y;
        d.width = rect.size.width;
        d.height = rect.size.height;
      }
      complete = dcap::macos::appendListedWindow(*out, d) ? YES : NO;
    }
  } @finally {
    if (list != NULL) CFRelease(list);
  }
  return complete;
}

@end

int64_t c_captureScreen(uint8_t** out, CaptureGeometry* geometry) noexcept {
  *out = NULL;
  int64_t count = 0;
  @autoreleasepool {
    DCAP_MACOS_PLATFORM_CLASS* platform = [[DCAP_MACOS_PLATFORM_CLASS alloc] init];
    @try {
      if (platform != nil) count = [platform createScreenShot:out geometry:geometry];
    } @catch (NSException* e) {
      // createScreenShot: has released what it made; nothing was handed out.
      *out = NULL;
      count = 0;
      if (geometry != NULL) *geometry = CaptureGeometry{};
    }
    [platform release];
  }
  if (*out == NULL && count != dcap::macos::kOutOfMemory) {
    // No image: a capture of no bytes, with a block of its own like every
    // capture.
    *out = static_cast<uint8_t*>(std::malloc(1));
    count = *out != NULL ? 0 : dcap::macos::kOutOfMemory;
  }
  return count;
}

bool c_getDesktopWindowBounds(std::vector<WindowBounds>* out) noexcept {
  BOOL complete = YES;
  @autoreleasepool {
    DCAP_MACOS_PLATFORM_CLASS* platform = [[DCAP_MACOS_PLATFORM_CLASS alloc] init];
    @try {
      if (platform != nil) complete = [platform getDesktopWindowBounds:out];
    } @catch (NSException* e) {
      // What was listed before the exception stands.
    }
    [platform release];
  }
  return complete == YES;
}

DesktopLayout c_desktopLayout() noexcept {
  DesktopLayout layout;
  @autoreleasepool {
    @try {
      layout = currentLayout();
    } @catch (NSException* e) {
      layout = DesktopLayout{};
    }
  }
  return layout;
}

bool c_hasScreenCapturePermission() noexcept {
  bool granted = false;
  @autoreleasepool {
    @try {
      granted = CGPreflightScreenCaptureAccess();
    } @catch (NSException* e) {
      granted = false;
    }
  }
  return granted;
}

bool c_requestScreenCapturePermission() noexcept {
  bool granted = false;
  @autoreleasepool {
    @try {
      granted = CGRequestScreenCaptureAccess();
    } @catch (NSException* e) {
      granted = false;
    }
  }
  return granted;
}

// Decided once, when the add-on's initialisation first asks.
CapturePath c_capturePath() noexcept {
  static const CapturePath path = [] {
    CapturePath found = CapturePath::kNone;
    @autoreleasepool {
      @try {
        found = capturePathNow();
      } @catch (NSException* e) {
        found = CapturePath::kNone;
      }
    }
    return found;
  }();
  return path;
}
