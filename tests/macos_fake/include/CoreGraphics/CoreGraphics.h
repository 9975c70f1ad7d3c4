// Linux stand-in for the CoreGraphics window-server calls of the macOS
// platform files, backed by the fake window server (fake_window_server.mm),
// which a test fills with windows and a desktop image.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __OBJC__
#import <Foundation/NSObjCRuntime.h>  // CGFloat
#else
typedef double CGFloat;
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

#ifdef __cplusplus
extern "C" {
#endif

extern const CGRect CGRectInfinite;

// Keys of a window description.
extern const CFStringRef kCGWindowSharingState;
extern const CFStringRef kCGWindowName;
extern const CFStringRef kCGWindowOwnerName;
extern const CFStringRef kCGWindowBounds;

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow);
CGImageRef CGWindowListCreateImage(CGRect screenBounds, CGWindowListOption listOption,
                                   CGWindowID windowID, CGWindowImageOption imageOption);
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect);
void CGImageRelease(CGImageRef image);

#ifdef __cplusplus
}
#endif

// AppKit's bitmap class is made from a CoreGraphics image on macOS; GNUstep's
// lacks that initialiser, which the stand-in supplies.
#ifdef __OBJC__
#import <AppKit/NSBitmapImageRep.h>

@interface NSBitmapImageRep (DcapCoreGraphicsImage)
- (id)initWithCGImage:(CGImageRef)image;
@end
#endif
