// The window server side of the macOS desktop capture add-on: the desktop
// image and the on-screen window list, turned into plain records for the
// code in macos_bitmap.cc and macos_window_list.cc, which does the rest.
//
// Written for manual reference counting and within the Objective-C that
// both Apple's toolchain and clang with GNUstep compile (no ARC, no
// subscripting syntax, no auto-synthesised properties), so that the same
// file is compile-checked on Linux against GNUstep and the project's
// stand-in for CoreGraphics.
//
// Exceptions: no C++ exception passes through this file (the calls into
// plain code here are noexcept), and Objective-C exceptions stop at the two
// bridge functions, so nothing unwinds across the language boundary.

#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

#include <cstdio>
#include <cstdlib>

#include "common/diagnostics.h"
#include "platform/macos/native_utils_core.h"

using dcap::macos::BitmapLayout;
using dcap::macos::CaptureGeometry;
using dcap::macos::WindowBounds;
using dcap::macos::WindowDescription;

@interface KivNativeUtilsCore : NSObject
- (int64_t)createScreenShot:(uint8_t**)out geometry:(CaptureGeometry*)geometry;
- (BOOL)getDesktopWindowBounds:(std::vector<WindowBounds>*)out;
@end

namespace {

void diagnostic(const char* line) { dcap::diagnosticLine(line); }

// The value under `key` when it is of `cls`, else nil.
id valueOfClass(NSDictionary* entry, CFStringRef key, Class cls) {
  id value = [entry objectForKeyedSubscript:(NSString*)key];
  return [value isKindOfClass:cls] ? value : nil;
}

const char* utf8OrNull(NSString* text) { return text != nil ? [text UTF8String] : NULL; }

}  // namespace

@implementation KivNativeUtilsCore

// The composed image of all on-screen windows over all displays, copied once
// into a malloc'd block.
- (int64_t)createScreenShot:(uint8_t**)out geometry:(CaptureGeometry*)geometry {
  CGImageRef image = CGWindowListCreateImage(CGRectInfinite, kCGWindowListOptionOnScreenOnly,
                                             kCGNullWindowID, kCGWindowImageDefault);
  NSBitmapImageRep* rep = nil;
  if (image != NULL) rep = [[NSBitmapImageRep alloc] initWithCGImage:image];

  BitmapLayout layout;
  const uint8_t* bytes = NULL;
  if (rep != nil) {
    layout.pixelsWide = [rep pixelsWide];
    layout.pixelsHigh = [rep pixelsHigh];
    layout.bitsPerSample = [rep bitsPerSample];
    layout.samplesPerPixel = [rep samplesPerPixel];
    layout.bitsPerPixel = [rep bitsPerPixel];
    layout.bytesPerRow = [rep bytesPerRow];
    layout.bytesPerPlane = [rep bytesPerPlane];
    layout.planar = [rep isPlanar];
    layout.format = (unsigned long)[rep bitmapFormat];
    bytes = [rep bitmapData];
  }
  const int64_t count = dcap::macos::copyBitmapBlock(bytes, layout, out, geometry);
  [rep release];
  if (image != NULL) CGImageRelease(image);
  return count;
}

// The on-screen windows in the window server's order, filtered and named by
// appendListedWindow.
- (BOOL)getDesktopWindowBounds:(std::vector<WindowBounds>*)out {
  CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID);
  BOOL complete = YES;
  const CFIndex count = list != NULL ? CFArrayGetCount(list) : 0;
  for (CFIndex i = 0; i < count && complete; ++i) {
    NSDictionary* entry = (NSDictionary*)CFArrayGetValueAtIndex(list, i);
    if (![entry isKindOfClass:[NSDictionary class]]) continue;
    WindowDescription d;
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
  if (list != NULL) CFRelease(list);
  return complete;
}

@end

int64_t c_captureScreen(uint8_t** out, CaptureGeometry* geometry) noexcept {
  diagnostic("SaptureScreen Start...");
  *out = NULL;
  int64_t count = 0;
  @autoreleasepool {
    KivNativeUtilsCore* platform = [[KivNativeUtilsCore alloc] init];
    @try {
      if (platform != nil) count = [platform createScreenShot:out geometry:geometry];
    } @catch (NSException* e) {
      count = 0;
    }
    [platform release];
  }
  if (*out == NULL && count != dcap::macos::kOutOfMemory) {
    // No platform object, or an exception before the copy: a capture of no
    // bytes, with a block of its own like every capture.
    *out = static_cast<uint8_t*>(std::malloc(1));
    count = *out != NULL ? 0 : dcap::macos::kOutOfMemory;
  }
  diagnostic("SaptureScreen End...");
  return count;
}

bool c_getDesktopWindowBounds(std::vector<WindowBounds>* out) noexcept {
  diagnostic("getDesktopWindowBounds Start...");
  BOOL complete = YES;
  @autoreleasepool {
    KivNativeUtilsCore* platform = [[KivNativeUtilsCore alloc] init];
    @try {
      if (platform != nil) complete = [platform getDesktopWindowBounds:out];
    } @catch (NSException* e) {
      // What was listed before the exception stands.
    }
    [platform release];
  }
  diagnostic("getDesktopWindowBounds End...");
  return complete == YES;
}
