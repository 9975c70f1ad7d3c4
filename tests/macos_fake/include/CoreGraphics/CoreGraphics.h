// The CoreGraphics declarations that the macOS platform files use, written
// from Apple's published reference (types, constants and functions with the
// documented signatures; nothing more). On Linux the fake window server
// (fake_window_server.mm) defines them; the Mac build check compiles the
// platform files against them.
//
// CGWindowListCreateImage is deliberately not declared: the platform file
// looks it up by name at run time (it is deprecated in macOS 14 and gone from
// newer SDKs), so nothing in the build depends on its declaration.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stddef.h>
#include <stdint.h>

#ifdef GNUSTEP
#import <Foundation/NSObjCRuntime.h>  // GNUstep defines CGFloat there
#else
typedef double CGFloat;  // 64-bit targets
#endif

struct CGPoint {
  CGFloat x;
  CGFloat y;
};
typedef struct CGPoint CGPoint;

struct CGSize {
  CGFloat width;
  CGFloat height;
};
typedef struct CGSize CGSize;

struct CGRect {
  CGPoint origin;
  CGSize size;
};
typedef struct CGRect CGRect;

typedef int32_t CGError;
enum { kCGErrorSuccess = 0 };

typedef uint32_t CGDirectDisplayID;
typedef uint32_t CGWindowID;
typedef uint32_t CGWindowListOption;
typedef uint32_t CGWindowImageOption;

enum {
  kCGWindowListOptionAll = 0,
  kCGWindowListOptionOnScreenOnly = 1 << 0,
};
enum { kCGNullWindowID = 0 };
enum { kCGWindowImageDefault = 0 };
enum { kCGWindowSharingNone = 0, kCGWindowSharingReadOnly = 1, kCGWindowSharingReadWrite = 2 };

// The same tag as GNUstep's own forward declaration in NSImageRep.h.
typedef struct CGImage* CGImageRef;
typedef struct CGContext* CGContextRef;
typedef struct CGColorSpace* CGColorSpaceRef;
typedef struct CGDisplayMode* CGDisplayModeRef;

typedef uint32_t CGBitmapInfo;
enum {
  kCGImageAlphaNone = 0,
  kCGImageAlphaPremultipliedLast = 1,
  kCGImageAlphaPremultipliedFirst = 2,
  kCGImageAlphaLast = 3,
  kCGImageAlphaFirst = 4,
  kCGImageAlphaNoneSkipLast = 5,
  kCGImageAlphaNoneSkipFirst = 6,
  kCGImageAlphaOnly = 7,
};
enum {
  kCGBitmapAlphaInfoMask = 0x1F,
  kCGBitmapFloatComponents = 1 << 8,
  kCGBitmapByteOrderMask = 0x7000,
  kCGBitmapByteOrderDefault = 0 << 12,
  kCGBitmapByteOrder16Little = 1 << 12,
  kCGBitmapByteOrder32Little = 2 << 12,
  kCGBitmapByteOrder16Big = 3 << 12,
  kCGBitmapByteOrder32Big = 4 << 12,
};

typedef int32_t CGInterpolationQuality;
enum { kCGInterpolationDefault = 0, kCGInterpolationNone = 1 };

#ifdef __cplusplus
extern "C" {
#endif

extern const CGRect CGRectInfinite;

// Keys of a window description.
extern const CFStringRef kCGWindowSharingState;
extern const CFStringRef kCGWindowName;
extern const CFStringRef kCGWindowOwnerName;
extern const CFStringRef kCGWindowBounds;

extern const CFStringRef kCGColorSpaceSRGB;

// Window list.
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow);
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect);

// Screen-recording permission (macOS 10.15 and later).
bool CGPreflightScreenCaptureAccess(void);
bool CGRequestScreenCaptureAccess(void);

// Displays: bounds in points of the global display space (origin at the
// top-left corner of the main display, y down); modes give the pixel size.
CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                               uint32_t* displayCount);
CGDirectDisplayID CGMainDisplayID(void);
CGRect CGDisplayBounds(CGDirectDisplayID display);
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
size_t CGDisplayModeGetWidth(CGDisplayModeRef mode);
size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode);
void CGDisplayModeRelease(CGDisplayModeRef mode);

// Images, colour spaces and bitmap contexts (origin at the bottom left).
size_t CGImageGetWidth(CGImageRef image);
size_t CGImageGetHeight(CGImageRef image);
CGImageRef CGImageRetain(CGImageRef image);
void CGImageRelease(CGImageRef image);
CGColorSpaceRef CGColorSpaceCreateWithName(CFStringRef name);
void CGColorSpaceRelease(CGColorSpaceRef space);
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space, uint32_t bitmapInfo);
void CGContextSetInterpolationQuality(CGContextRef c, CGInterpolationQuality quality);
void CGContextDrawImage(CGContextRef c, CGRect rect, CGImageRef image);
void CGContextRelease(CGContextRef c);

#ifdef __cplusplus
}
#endif
