// The fake window server behind the Linux stand-in for CoreFoundation and
// CoreGraphics: what the macOS platform files see when they are built
// against GNUstep and loaded into the Linux runtime by the tests.
//
// Every call reads the desktop afresh from the JSON file that the
// environment variable DCAP_FAKE_WINDOW_SERVER names (no file: no windows
// and no image):
//
//   { "windows": [ { "kCGWindowSharingState": 1, "kCGWindowName": "Title",
//                    "kCGWindowOwnerName": "App",
//                    "kCGWindowBounds": { "X": 0, "Y": 0, "Width": 10, "Height": 10 } } ],
//     "image": { "width": 2, "height": 1, "bytesPerRow": 16, "order": "BGRA",
//                "padding": 238, "rows": [["ff000080", "00ff00ff"]] },
//     "log": "/path/of/a/call/log" }
//
// A window description is the dictionary the platform file receives,
// missing keys and all. Pixels are "rrggbbaa" texts, one row per list (or
// "fill" with one text for every pixel); "order" is the byte order in memory
// (ARGB, BGRA as the window server gives it on little-endian Macs, RGBA or
// ABGR) and the padding bytes after each row hold "padding". "image": null
// makes CGWindowListCreateImage fail as it does without screen-recording
// permission; "raise": "<function name>" makes that function raise an
// Objective-C exception. With "log", every call appends a line naming its arguments,
// so that a test can check them and that everything created is released.

#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/macos/macos_bitmap.h"

struct CGImage {
  long width = 0;
  long height = 0;
  long bytesPerRow = 0;
  unsigned long format = 0;
  std::vector<uint8_t> bytes;
};

extern "C" {

const CGRect CGRectInfinite = {{-DBL_MAX / 2, -DBL_MAX / 2}, {DBL_MAX, DBL_MAX}};

const CFStringRef kCGWindowSharingState = (CFStringRef) @"kCGWindowSharingState";
const CFStringRef kCGWindowName = (CFStringRef) @"kCGWindowName";
const CFStringRef kCGWindowOwnerName = (CFStringRef) @"kCGWindowOwnerName";
const CFStringRef kCGWindowBounds = (CFStringRef) @"kCGWindowBounds";

}  // extern "C"

namespace {

// The window lists handed out and not yet released (worker threads may call
// at the same time).
std::mutex liveMutex;
std::vector<const void*> liveWindowLists;

NSDictionary* readDesktop() {
  const char* path = std::getenv("DCAP_FAKE_WINDOW_SERVER");
  if (path == NULL || *path == '\0') return nil;
  NSData* data = [NSData dataWithContentsOfFile:[NSString stringWithUTF8String:path]];
  if (data == nil) return nil;
  id desktop = [NSJSONSerialization JSONObjectWithData:data options:0 error:NULL];
  return [desktop isKindOfClass:[NSDictionary class]] ? desktop : nil;
}

void logCall(NSDictionary* desktop, NSString* line) {
  id path = [desktop objectForKeyedSubscript:@"log"];
  if (![path isKindOfClass:[NSString class]]) return;
  FILE* f = std::fopen([path UTF8String], "a");
  if (f == NULL) return;
  std::fprintf(f, "%s\n", [line UTF8String]);
  std::fclose(f);
}

void logCall(NSString* line) { logCall(readDesktop(), line); }

void raiseIfAsked(NSDictionary* desktop, NSString* function) {
  if ([[desktop objectForKeyedSubscript:@"raise"] isEqual:function]) {
    [NSException raise:NSInternalInconsistencyException format:@"%@ raised (fake)", function];
  }
}

long integerOr(id value, long fallback) {
  return [value isKindOfClass:[NSNumber class]] ? [value longValue] : fallback;
}

bool parsePixel(id text, uint8_t rgba[4]) {
  if (![text isKindOfClass:[NSString class]] || [text length] != 8) return false;
  const unsigned long v = std::strtoul([text UTF8String], NULL, 16);
  rgba[0] = (v >> 24) & 0xFF;
  rgba[1] = (v >> 16) & 0xFF;
  rgba[2] = (v >> 8) & 0xFF;
  rgba[3] = v & 0xFF;
  return true;
}

// Memory index of R, G, B and A within a pixel, and the format bits.
bool orderNamed(NSString* name, int (&index)[4], unsigned long& format) {
  using namespace dcap::macos;
  struct Order {
    const char* name;
    int r, g, b, a;
    unsigned long format;
  };
  static const Order kOrders[] = {
      {"ARGB", 1, 2, 3, 0, kFormatAlphaFirst},
      {"BGRA", 2, 1, 0, 3, kFormatAlphaFirst | kFormat32BitLittleEndian},
      {"RGBA", 0, 1, 2, 3, 0},
      {"ABGR", 3, 2, 1, 0, kFormat32BitLittleEndian},
  };
  for (const Order& o : kOrders) {
    if ([name isEqualToString:[NSString stringWithUTF8String:o.name]]) {
      index[0] = o.r;
      index[1] = o.g;
      index[2] = o.b;
      index[3] = o.a;
      format = o.format;
      return true;
    }
  }
  return false;
}

CGImage* makeImage(NSDictionary* desc) {
  if (![desc isKindOfClass:[NSDictionary class]]) return NULL;
  CGImage* image = new CGImage;
  image->width = integerOr([desc objectForKeyedSubscript:@"width"], 0);
  image->height = integerOr([desc objectForKeyedSubscript:@"height"], 0);
  image->bytesPerRow = integerOr([desc objectForKeyedSubscript:@"bytesPerRow"], image -> width * 4);
  id orderName = [desc objectForKeyedSubscript:@"order"];
  int index[4];
  if (!orderNamed([orderName isKindOfClass:[NSString class]] ? orderName : @"BGRA", index,
                  image->format)) {
    delete image;
    return NULL;
  }
  const uint8_t padding =
      static_cast<uint8_t>(integerOr([desc objectForKeyedSubscript:@"padding"], 0));
  image->bytes.assign(static_cast<size_t>(image->bytesPerRow * image->height), padding);
  id rows = [desc objectForKeyedSubscript:@"rows"];
  id fill = [desc objectForKeyedSubscript:@"fill"];
  for (long y = 0; y < image->height; ++y) {
    id row = [rows isKindOfClass:[NSArray class]] && y < (long)[rows count] ? [rows objectAtIndex:y]
                                                                            : nil;
    for (long x = 0; x < image->width; ++x) {
      uint8_t rgba[4] = {0, 0, 0, 0};
      id text = [row isKindOfClass:[NSArray class]] && x < (long)[row count] ? [row objectAtIndex:x]
                                                                             : fill;
      parsePixel(text, rgba);
      uint8_t* p = &image->bytes[static_cast<size_t>(y * image->bytesPerRow + x * 4)];
      for (int c = 0; c < 4; ++c) p[index[c]] = rgba[c];
    }
  }
  return image;
}

NSString* rectText(CGRect r) {
  if (std::memcmp(&r, &CGRectInfinite, sizeof r) == 0) return @"infinite";
  return [NSString
      stringWithFormat:@"%g,%g,%g,%g", r.origin.x, r.origin.y, r.size.width, r.size.height];
}

}  // namespace

extern "C" {

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow) {
  NSDictionary* desktop = readDesktop();
  logCall(desktop, [NSString stringWithFormat:@"CGWindowListCopyWindowInfo option=%u window=%u",
                                              option, relativeToWindow]);
  raiseIfAsked(desktop, @"CGWindowListCopyWindowInfo");
  id windows = [desktop objectForKeyedSubscript:@"windows"];
  NSArray* list = [[NSArray alloc]
      initWithArray:[windows isKindOfClass:[NSArray class]] ? windows : [NSArray array]];
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    liveWindowLists.push_back(list);
  }
  return (CFArrayRef)list;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return (CFIndex)[(NSArray*)array count]; }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  return [(NSArray*)array objectAtIndex:(NSUInteger)index];
}

void CFRelease(CFTypeRef object) {
  bool wasWindowList = false;
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    for (auto it = liveWindowLists.begin(); it != liveWindowLists.end(); ++it) {
      if (*it == object) {
        liveWindowLists.erase(it);
        wasWindowList = true;
        break;
      }
    }
  }
  if (wasWindowList) logCall(@"CFRelease window list");
  [(id)object release];
}

bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect) {
  NSDictionary* d = (NSDictionary*)dict;
  if (![d isKindOfClass:[NSDictionary class]]) return false;
  NSString* const keys[4] = {@"X", @"Y", @"Width", @"Height"};
  CGFloat values[4];
  for (int i = 0; i < 4; ++i) {
    id v = [d objectForKeyedSubscript:keys[i]];
    if (![v isKindOfClass:[NSNumber class]]) return false;
    values[i] = [v doubleValue];
  }
  rect->origin.x = values[0];
  rect->origin.y = values[1];
  rect->size.width = values[2];
  rect->size.height = values[3];
  return true;
}

CGImageRef CGWindowListCreateImage(CGRect screenBounds, CGWindowListOption listOption,
                                   CGWindowID windowID, CGWindowImageOption imageOption) {
  NSDictionary* desktop = readDesktop();
  raiseIfAsked(desktop, @"CGWindowListCreateImage");
  CGImage* image = makeImage([desktop objectForKeyedSubscript:@"image"]);
  logCall(desktop, [NSString stringWithFormat:@"CGWindowListCreateImage rect=%@ option=%u "
                                              @"window=%u imageOption=%u -> %s",
                                              rectText(screenBounds), listOption, windowID,
                                              imageOption, image != NULL ? "image" : "none"]);
  return image;
}

void CGImageRelease(CGImageRef image) {
  if (image == NULL) return;
  logCall(@"CGImageRelease");
  delete image;
}

}  // extern "C"

@implementation NSBitmapImageRep (DcapCoreGraphicsImage)

- (id)initWithCGImage:(CGImageRef)image {
  if (image == NULL || image->width <= 0 || image->height <= 0) {
    [self release];
    return nil;
  }
  self = [self initWithBitmapDataPlanes:NULL
                             pixelsWide:image->width
                             pixelsHigh:image->height
                          bitsPerSample:8
                        samplesPerPixel:4
                               hasAlpha:YES
                               isPlanar:NO
                         colorSpaceName:NSDeviceRGBColorSpace
                           bitmapFormat:(NSBitmapFormat)image->format
                            bytesPerRow:image->bytesPerRow
                           bitsPerPixel:32];
  if (self != nil && [self bytesPerPlane] == (NSInteger)image->bytes.size()) {
    std::memcpy([self bitmapData], image -> bytes.data(), image->bytes.size());
  }
  return self;
}

@end
