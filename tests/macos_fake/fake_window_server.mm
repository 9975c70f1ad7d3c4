// The fake window server behind the Linux stand-ins for CoreFoundation,
// CoreGraphics and ScreenCaptureKit: what the macOS platform file sees when
// it is built against GNUstep and loaded into the Linux runtime by the
// tests. Built as a shared library of its own that both macOS add-ons link,
// so its classes exist once per process, as the system's do.
//
// Every call reads the desktop afresh from the JSON file that the
// environment variable DCAP_FAKE_WINDOW_SERVER names (no file: no displays,
// no windows):
//
//   { "permission": true,            screen-recording grant (default true)
//     "screenCaptureKit": true,      whether SCScreenshotManager's call exists
//     "displays": [ { "id": 1, "main": true, "scale": 2, "wallpaper": "rrggbbaa",
//                     "bounds": { "X": 0, "Y": 0, "Width": 4, "Height": 2 } } ],
//     "windows": [ { "kCGWindowSharingState": 1, "kCGWindowName": "Title",
//                    "kCGWindowOwnerName": "App", "kCGWindowLayer": 0,
//                    "kCGWindowAlpha": 1, "paint": "rrggbbaa",
//                    "kCGWindowBounds": { "X": 0, "Y": 0, "Width": 10, "Height": 10 } } ],
//     "image": { "order": "BGRA", "rowPadding": 12 },
//     "raise": "<function name>",
//     "log": "/path/of/a/call/log" }
//
// The desktop is drawn from that description: each display shows its
// wallpaper, and the windows of the list (front to back, as the window
// server lists them) paint their bounds in their "paint" colour, except
// those of alpha 0. Without the grant the window server behaves as it does
// on a Mac: the preflight says no, images show only the wallpaper and the
// menu bar (windows of layer 24 and up), and window titles are withheld.
//
// Images are handed out in the window server's own layout ("image": byte
// order, default B, G, R, A as on little-endian Macs, and bytes of padding
// after each row), which differs from the layout of the bitmap the capture
// draws into. CGWindowListCreateImage composes all displays at the largest
// backing scale; ScreenCaptureKit's screenshot call captures one display at
// the configured size and calls its completion handler later, on a thread
// of its own, as the framework does.
//
// "raise" makes that function raise an Objective-C exception once the
// objects of the call exist. With "log", every call appends a line naming
// its arguments; every object made (images, contexts, colour spaces, display
// modes, window lists, ScreenCaptureKit objects) logs "create KIND N" and,
// when its last reference goes, "destroy KIND N" ("over-release KIND N" for
// a release too many); each draw logs the pixels it wrote. At exit the
// completion threads are joined and "exit live=N" names the objects still
// alive.

#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <Block.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeObject {
  std::string kind;
  long id = 0;
  int references = 1;
};

struct CGImage : FakeObject {
  long width = 0;
  long height = 0;
  long bytesPerRow = 0;
  int index[4] = {2, 1, 0, 3};  // memory index of R, G, B, A
  std::vector<uint8_t> bytes;
};

struct CGContext : FakeObject {
  uint8_t* data = nullptr;
  long width = 0;
  long height = 0;
  long bytesPerRow = 0;
  int index[4] = {1, 2, 3, 0};
};

struct CGColorSpace : FakeObject {};

struct CGDisplayMode : FakeObject {
  size_t width = 0;
  size_t pixelWidth = 0;
};

extern "C" {

const CGRect CGRectInfinite = {{-DBL_MAX / 2, -DBL_MAX / 2}, {DBL_MAX, DBL_MAX}};

const CFStringRef kCGWindowSharingState = (CFStringRef) @"kCGWindowSharingState";
const CFStringRef kCGWindowName = (CFStringRef) @"kCGWindowName";
const CFStringRef kCGWindowOwnerName = (CFStringRef) @"kCGWindowOwnerName";
const CFStringRef kCGWindowBounds = (CFStringRef) @"kCGWindowBounds";
const CFStringRef kCGColorSpaceSRGB = (CFStringRef) @"kCGColorSpaceSRGB";

}  // extern "C"

namespace {

// ---- the call log and the object registry ---------------------------------

// Never destroyed: the report at exit runs after static destructors.
std::mutex& registryMutex = *new std::mutex;
long nextObjectId = 1;
std::map<const void*, FakeObject*>& liveObjects = *new std::map<const void*, FakeObject*>;
std::map<const void*, std::string>& liveObjcObjects = *new std::map<const void*, std::string>;
std::vector<std::thread>& completionThreads = *new std::vector<std::thread>;
std::string& lastLogPath = *new std::string;

NSDictionary* readDesktop() {
  const char* path = std::getenv("DCAP_FAKE_WINDOW_SERVER");
  if (path == NULL || *path == '\0') return nil;
  NSData* data = [NSData dataWithContentsOfFile:[NSString stringWithUTF8String:path]];
  if (data == nil) return nil;
  id desktop = [NSJSONSerialization JSONObjectWithData:data options:0 error:NULL];
  return [desktop isKindOfClass:[NSDictionary class]] ? desktop : nil;
}

void writeLog(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == NULL) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

void logCall(NSDictionary* desktop, NSString* line) {
  id path = [desktop objectForKeyedSubscript:@"log"];
  if (![path isKindOfClass:[NSString class]]) return;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    lastLogPath = [path UTF8String];
  }
  writeLog([path UTF8String], [line UTF8String]);
}

void logCall(NSString* line) { logCall(readDesktop(), line); }

template <typename T>
T* track(T* object, const char* kind) {
  long serial;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    serial = nextObjectId++;
    object->kind = kind;
    object->id = serial;
    liveObjects[object] = object;
  }
  logCall([NSString stringWithFormat:@"create %s %ld", kind, serial]);
  return object;
}

void retainTracked(const void* object) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = liveObjects.find(object);
  if (it != liveObjects.end()) ++it->second->references;
}

// Drops one reference; true when it was the last (the caller deletes).
bool releaseTracked(const void* object, const char* kind) {
  std::string line;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = liveObjects.find(object);
    if (it == liveObjects.end()) {
      line = std::string("over-release ") + kind;
    } else if (--it->second->references == 0) {
      line = "destroy " + it->second->kind + " " + std::to_string(it->second->id);
      liveObjects.erase(it);
      last = true;
    }
  }
  if (!line.empty()) logCall([NSString stringWithUTF8String:line.c_str()]);
  return last;
}

void trackObjc(id object, const char* kind) {
  long serial;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    serial = nextObjectId++;
    liveObjcObjects[object] = std::string(kind) + " " + std::to_string(serial);
  }
  logCall([NSString stringWithFormat:@"create %s %ld", kind, serial]);
}

void untrackObjc(id object) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = liveObjcObjects.find(object);
    if (it == liveObjcObjects.end()) return;
    line = "destroy " + it->second;
    liveObjcObjects.erase(it);
  }
  logCall([NSString stringWithUTF8String:line.c_str()]);
}

// At exit: the completion threads are done and every object is accounted for.
__attribute__((destructor)) void reportAtExit() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    threads.swap(completionThreads);
  }
  for (std::thread& t : threads) t.join();
  std::string path;
  size_t live;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    path = lastLogPath;
    live = liveObjects.size() + liveObjcObjects.size();
  }
  writeLog(path, "exit live=" + std::to_string(live));
}

void raiseIfAsked(NSDictionary* desktop, NSString* function) {
  if ([[desktop objectForKeyedSubscript:@"raise"] isEqual:function]) {
    [NSException raise:NSInternalInconsistencyException format:@"%@ raised (fake)", function];
  }
}

// ---- the desktop -----------------------------------------------------------

long integerOr(id value, long fallback) {
  return [value isKindOfClass:[NSNumber class]] ? [value longValue] : fallback;
}

double numberOr(id value, double fallback) {
  return [value isKindOfClass:[NSNumber class]] ? [value doubleValue] : fallback;
}

bool flagOr(NSDictionary* d, NSString* key, bool fallback) {
  id v = [d objectForKeyedSubscript:key];
  return [v isKindOfClass:[NSNumber class]] ? [v boolValue] : fallback;
}

bool parseColor(id text, uint8_t rgba[4]) {
  if (![text isKindOfClass:[NSString class]] || [text length] != 8) return false;
  const unsigned long v = std::strtoul([text UTF8String], NULL, 16);
  rgba[0] = (v >> 24) & 0xFF;
  rgba[1] = (v >> 16) & 0xFF;
  rgba[2] = (v >> 8) & 0xFF;
  rgba[3] = v & 0xFF;
  return true;
}

bool rectOf(id bounds, CGRect* r) {
  if (![bounds isKindOfClass:[NSDictionary class]]) return false;
  r->origin.x = numberOr([bounds objectForKeyedSubscript:@"X"], 0);
  r->origin.y = numberOr([bounds objectForKeyedSubscript:@"Y"], 0);
  r->size.width = numberOr([bounds objectForKeyedSubscript:@"Width"], 0);
  r->size.height = numberOr([bounds objectForKeyedSubscript:@"Height"], 0);
  return true;
}

bool contains(CGRect r, double x, double y) {
  return x >= r.origin.x && x < r.origin.x + r.size.width && y >= r.origin.y &&
         y < r.origin.y + r.size.height;
}

NSArray* displaysOf(NSDictionary* desktop) {
  id displays = [desktop objectForKeyedSubscript:@"displays"];
  return [displays isKindOfClass:[NSArray class]] ? displays : [NSArray array];
}

NSDictionary* displayWithId(NSDictionary* desktop, CGDirectDisplayID ident) {
  for (id d in displaysOf(desktop)) {
    if ([d isKindOfClass:[NSDictionary class]] &&
        (CGDirectDisplayID)integerOr([d objectForKeyedSubscript:@"id"], 0) == ident) {
      return d;
    }
  }
  return nil;
}

double scaleOf(NSDictionary* display) {
  return numberOr([display objectForKeyedSubscript:@"scale"], 1);
}

// The colour at a point of the global space (points).
void colorAt(NSDictionary* desktop, double x, double y, uint8_t rgba[4]) {
  const bool permission = flagOr(desktop, @"permission", true);
  rgba[0] = rgba[1] = rgba[2] = 0;
  rgba[3] = 0xFF;
  id windows = [desktop objectForKeyedSubscript:@"windows"];
  if ([windows isKindOfClass:[NSArray class]]) {
    for (id w in windows) {  // front to back: the first that covers the point
      if (![w isKindOfClass:[NSDictionary class]]) continue;
      if (numberOr([w objectForKeyedSubscript:@"kCGWindowAlpha"], 1) == 0) continue;
      if (!permission && integerOr([w objectForKeyedSubscript:@"kCGWindowLayer"], 0) < 24) continue;
      CGRect r;
      if (!rectOf([w objectForKeyedSubscript:@"kCGWindowBounds"], &r) || !contains(r, x, y)) {
        continue;
      }
      if (parseColor([w objectForKeyedSubscript:@"paint"], rgba)) return;
    }
  }
  for (id d in displaysOf(desktop)) {
    CGRect r;
    if (rectOf([d objectForKeyedSubscript:@"bounds"], &r) && contains(r, x, y)) {
      parseColor([d objectForKeyedSubscript:@"wallpaper"], rgba);
      return;
    }
  }
}

bool orderNamed(NSString* name, int (&index)[4]) {
  struct Order {
    const char* name;
    int r, g, b, a;
  };
  static const Order kOrders[] = {
      {"ARGB", 1, 2, 3, 0}, {"BGRA", 2, 1, 0, 3}, {"RGBA", 0, 1, 2, 3}, {"ABGR", 3, 2, 1, 0}};
  for (const Order& o : kOrders) {
    if ([name isEqualToString:[NSString stringWithUTF8String:o.name]]) {
      index[0] = o.r, index[1] = o.g, index[2] = o.b, index[3] = o.a;
      return true;
    }
  }
  return false;
}

// An image of the points rectangle `area` at `width` x `height` pixels, in
// the window server's layout.
CGImage* renderImage(NSDictionary* desktop, CGRect area, long width, long height) {
  if (width <= 0 || height <= 0) return NULL;
  NSDictionary* layout = [desktop objectForKeyedSubscript:@"image"];
  if (![layout isKindOfClass:[NSDictionary class]]) layout = nil;
  CGImage* image = new CGImage;
  id order = [layout objectForKeyedSubscript:@"order"];
  if (!orderNamed([order isKindOfClass:[NSString class]] ? order : @"BGRA", image->index)) {
    orderNamed(@"BGRA", image->index);
  }
  image->width = width;
  image->height = height;
  image->bytesPerRow = width * 4 + integerOr([layout objectForKeyedSubscript:@"rowPadding"], 0);
  image->bytes.assign(static_cast<size_t>(image->bytesPerRow * height), 0xEE);
  for (long y = 0; y < height; ++y) {
    for (long x = 0; x < width; ++x) {
      uint8_t rgba[4];
      colorAt(desktop, area.origin.x + (x + 0.5) * area.size.width / width,
              area.origin.y + (y + 0.5) * area.size.height / height, rgba);
      uint8_t* p = &image->bytes[static_cast<size_t>(y * image->bytesPerRow + x * 4)];
      for (int c = 0; c < 4; ++c) p[image->index[c]] = rgba[c];
    }
  }
  return track(image, "CGImage");
}

// The union of the displays and their largest scale.
bool displayUnion(NSDictionary* desktop, CGRect* area, double* scale) {
  bool any = false;
  double l = 0, t = 0, r = 0, b = 0;
  *scale = 1;
  for (id d in displaysOf(desktop)) {
    CGRect rect;
    if (!rectOf([d objectForKeyedSubscript:@"bounds"], &rect)) continue;
    if (!any) {
      l = rect.origin.x, t = rect.origin.y;
      r = l + rect.size.width, b = t + rect.size.height;
      any = true;
    }
    l = std::fmin(l, rect.origin.x), t = std::fmin(t, rect.origin.y);
    r = std::fmax(r, rect.origin.x + rect.size.width);
    b = std::fmax(b, rect.origin.y + rect.size.height);
    *scale = std::fmax(*scale, scaleOf(d));
  }
  *area = CGRect{{l, t}, {r - l, b - t}};
  return any;
}

NSString* rectText(CGRect r) {
  if (std::memcmp(&r, &CGRectInfinite, sizeof r) == 0) return @"infinite";
  return [NSString
      stringWithFormat:@"%g,%g,%g,%g", r.origin.x, r.origin.y, r.size.width, r.size.height];
}

}  // namespace

// ---- ScreenCaptureKit ------------------------------------------------------
//
// The state of the framework's objects lives in side tables: the declared
// interfaces carry no instance variables.

namespace {

struct SckState {
  CGDirectDisplayID displayId = 0;  // SCDisplay, SCContentFilter
  CGRect frame = {{0, 0}, {0, 0}};  // SCDisplay
  NSArray* displays = nil;          // SCShareableContent (retained)
  size_t width = 0;                 // SCStreamConfiguration
  size_t height = 0;
  BOOL showsCursor = YES;
};

std::mutex& sckMutex = *new std::mutex;
std::map<const void*, SckState>& sckStates = *new std::map<const void*, SckState>;

SckState stateOf(id object) {
  std::lock_guard<std::mutex> lock(sckMutex);
  return sckStates[object];
}

template <typename F>
void updateState(id object, F f) {
  std::lock_guard<std::mutex> lock(sckMutex);
  f(sckStates[object]);
}

NSArray* dropState(id object) {
  std::lock_guard<std::mutex> lock(sckMutex);
  NSArray* displays = sckStates[object].displays;
  sckStates.erase(object);
  return displays;
}

// Runs `body` later, on a thread of its own (registered with GNUstep).
// The block is released inside the pool: it holds the objects it captured,
// and the last reference to one of them may be dropped here (its dealloc
// logs the call, which autoreleases).
void completeLater(void (^body)(void)) {
  void (^copy)(void) = Block_copy(body);
  std::thread t([copy] {
    GSRegisterCurrentThread();
    @autoreleasepool {
      copy();
      Block_release(copy);
    }
    GSUnregisterCurrentThread();
  });
  std::lock_guard<std::mutex> lock(registryMutex);
  completionThreads.push_back(std::move(t));
}

}  // namespace

@implementation SCDisplay
- (CGDirectDisplayID)displayID {
  return stateOf(self).displayId;
}
- (NSInteger)width {
  return (NSInteger)stateOf(self).frame.size.width;
}
- (NSInteger)height {
  return (NSInteger)stateOf(self).frame.size.height;
}
- (CGRect)frame {
  return stateOf(self).frame;
}
- (void)dealloc {
  untrackObjc(self);
  dropState(self);
  [super dealloc];
}
@end

@implementation SCShareableContent
- (NSArray*)displays {
  return stateOf(self).displays;
}
- (void)dealloc {
  untrackObjc(self);
  [dropState(self) release];
  [super dealloc];
}

+ (void)getShareableContentWithCompletionHandler:(void (^)(SCShareableContent* shareableContent,
                                                           NSError* error))completionHandler {
  NSDictionary* desktop = readDesktop();
  logCall(desktop, @"SCShareableContent getShareableContent");
  raiseIfAsked(desktop, @"getShareableContent");
  SCShareableContent* content = nil;
  if (flagOr(desktop, @"permission", true)) {
    content = [[SCShareableContent alloc] init];
    trackObjc(content, "SCShareableContent");
    NSMutableArray* displays = [[NSMutableArray alloc] init];
    for (id d in displaysOf(desktop)) {
      SCDisplay* display = [[SCDisplay alloc] init];
      trackObjc(display, "SCDisplay");
      updateState(display, [&](SckState& st) {
        st.displayId = (CGDirectDisplayID)integerOr([d objectForKeyedSubscript:@"id"], 0);
        rectOf([d objectForKeyedSubscript:@"bounds"], &st.frame);
      });
      [displays addObject:display];
      [display release];
    }
    updateState(content, [&](SckState& st) { st.displays = displays; });
  }
  void (^handler)(SCShareableContent*, NSError*) = Block_copy(completionHandler);
  completeLater(^{
    handler(content, nil);  // without the grant: no content (the error is not modelled)
    Block_release(handler);
    [content release];
  });
}
@end

@implementation SCContentFilter
- (instancetype)initWithDisplay:(SCDisplay*)display excludingWindows:(NSArray*)excluded {
  self = [super init];
  if (self != nil) {
    trackObjc(self, "SCContentFilter");
    const CGDirectDisplayID ident = [display displayID];
    updateState(self, [&](SckState& st) { st.displayId = ident; });
  }
  return self;
}
- (void)dealloc {
  untrackObjc(self);
  dropState(self);
  [super dealloc];
}
@end

@implementation SCStreamConfiguration
- (instancetype)init {
  self = [super init];
  if (self != nil) trackObjc(self, "SCStreamConfiguration");
  return self;
}
- (size_t)width {
  return stateOf(self).width;
}
- (void)setWidth:(size_t)width {
  updateState(self, [&](SckState& st) { st.width = width; });
}
- (size_t)height {
  return stateOf(self).height;
}
- (void)setHeight:(size_t)height {
  updateState(self, [&](SckState& st) { st.height = height; });
}
- (BOOL)showsCursor {
  return stateOf(self).showsCursor;
}
- (void)setShowsCursor:(BOOL)showsCursor {
  updateState(self, [&](SckState& st) { st.showsCursor = showsCursor; });
}
- (void)dealloc {
  untrackObjc(self);
  dropState(self);
  [super dealloc];
}
@end

@implementation SCScreenshotManager
// The screenshot call exists only where the desktop says so (macOS 14 and
// later with the framework there).
+ (BOOL)respondsToSelector:(SEL)selector {
  if (sel_isEqual(selector, @selector(captureImageWithFilter:configuration:completionHandler:))) {
    return flagOr(readDesktop(), @"screenCaptureKit", true);
  }
  return [super respondsToSelector:selector];
}

+ (void)captureImageWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)config
             completionHandler:
                 (void (^)(CGImageRef sampleBuffer, NSError* error))completionHandler {
  NSDictionary* desktop = readDesktop();
  logCall(desktop, [NSString stringWithFormat:@"SCScreenshotManager captureImage display=%u "
                                              @"size=%zux%zu cursor=%d",
                                              stateOf(contentFilter).displayId, [config width],
                                              [config height], (int)[config showsCursor]]);
  raiseIfAsked(desktop, @"captureImageWithFilter");
  NSDictionary* display = displayWithId(desktop, stateOf(contentFilter).displayId);
  CGRect area;
  CGImage* image = NULL;
  if (display != nil && rectOf([display objectForKeyedSubscript:@"bounds"], &area)) {
    image = renderImage(desktop, area, (long)[config width], (long)[config height]);
  }
  void (^handler)(CGImageRef, NSError*) = Block_copy(completionHandler);
  completeLater(^{
    handler(image, nil);
    Block_release(handler);
    CGImageRelease(image);  // the framework's reference
  });
}
@end

// ---- CoreFoundation and CoreGraphics -----------------------------------------

extern "C" {

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow) {
  NSDictionary* desktop = readDesktop();
  logCall(desktop, [NSString stringWithFormat:@"CGWindowListCopyWindowInfo option=%u window=%u",
                                              option, relativeToWindow]);
  raiseIfAsked(desktop, @"CGWindowListCopyWindowInfo");
  const bool permission = flagOr(desktop, @"permission", true);
  id windows = [desktop objectForKeyedSubscript:@"windows"];
  NSMutableArray* list = [[NSMutableArray alloc] init];
  if ([windows isKindOfClass:[NSArray class]]) {
    for (id w in windows) {
      if (![w isKindOfClass:[NSDictionary class]]) {
        [list addObject:w];
        continue;
      }
      NSMutableDictionary* entry = [[w mutableCopy] autorelease];
      [entry removeObjectForKey:@"paint"];
      if (!permission) [entry removeObjectForKey:@"kCGWindowName"];  // titles withheld
      [list addObject:entry];
    }
  }
  trackObjc(list, "CFArray");
  return (CFArrayRef)list;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return (CFIndex)[(NSArray*)array count]; }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  raiseIfAsked(readDesktop(), @"CFArrayGetValueAtIndex");
  return [(NSArray*)array objectAtIndex:(NSUInteger)index];
}

CFTypeRef CFRetain(CFTypeRef object) {
  [(id)object retain];
  return object;
}

void CFRelease(CFTypeRef object) {
  if ([(id)object retainCount] == 1) untrackObjc((id)object);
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

bool CGPreflightScreenCaptureAccess(void) {
  NSDictionary* desktop = readDesktop();
  return flagOr(desktop, @"permission", true);
}

bool CGRequestScreenCaptureAccess(void) {
  NSDictionary* desktop = readDesktop();
  logCall(desktop, @"CGRequestScreenCaptureAccess");
  return flagOr(desktop, @"permission", true);
}

CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                               uint32_t* displayCount) {
  NSDictionary* desktop = readDesktop();
  raiseIfAsked(desktop, @"CGGetActiveDisplayList");
  uint32_t n = 0;
  for (id d in displaysOf(desktop)) {
    if (n < maxDisplays && activeDisplays != NULL) {
      activeDisplays[n] = (CGDirectDisplayID)integerOr([d objectForKeyedSubscript:@"id"], 0);
    }
    ++n;
  }
  *displayCount = n < maxDisplays ? n : maxDisplays;
  return kCGErrorSuccess;
}

CGDirectDisplayID CGMainDisplayID(void) {
  NSArray* displays = displaysOf(readDesktop());
  for (id d in displays) {
    if ([[d objectForKeyedSubscript:@"main"] boolValue]) {
      return (CGDirectDisplayID)integerOr([d objectForKeyedSubscript:@"id"], 0);
    }
  }
  return [displays count] > 0 ? (CGDirectDisplayID)integerOr(
                                    [[displays objectAtIndex:0] objectForKeyedSubscript:@"id"], 0)
                              : 0;
}

CGRect CGDisplayBounds(CGDirectDisplayID ident) {
  CGRect r = {{0, 0}, {0, 0}};
  rectOf([displayWithId(readDesktop(), ident) objectForKeyedSubscript:@"bounds"], &r);
  return r;
}

CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID ident) {
  NSDictionary* display = displayWithId(readDesktop(), ident);
  CGRect r;
  if (!rectOf([display objectForKeyedSubscript:@"bounds"], &r)) return NULL;
  CGDisplayMode* mode = new CGDisplayMode;
  mode->width = (size_t)r.size.width;
  mode->pixelWidth = (size_t)std::llround(r.size.width * scaleOf(display));
  return track(mode, "CGDisplayMode");
}

size_t CGDisplayModeGetWidth(CGDisplayModeRef mode) { return mode != NULL ? mode->width : 0; }

size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode) {
  return mode != NULL ? mode->pixelWidth : 0;
}

void CGDisplayModeRelease(CGDisplayModeRef mode) {
  if (mode != NULL && releaseTracked(mode, "CGDisplayMode")) delete mode;
}

CGImageRef CGWindowListCreateImage(CGRect screenBounds, CGWindowListOption listOption,
                                   CGWindowID windowID, CGWindowImageOption imageOption) {
  NSDictionary* desktop = readDesktop();
  CGImage* image = NULL;
  CGRect area;
  double scale;
  if (std::memcmp(&screenBounds, &CGRectInfinite, sizeof screenBounds) == 0 &&
      displayUnion(desktop, &area, &scale)) {
    image = renderImage(desktop, area, std::lround(area.size.width * scale),
                        std::lround(area.size.height * scale));
  }
  logCall(desktop, [NSString stringWithFormat:@"CGWindowListCreateImage rect=%@ option=%u "
                                              @"window=%u imageOption=%u -> %s",
                                              rectText(screenBounds), listOption, windowID,
                                              imageOption, image != NULL ? "image" : "none"]);
  if (image != NULL &&
      [[desktop objectForKeyedSubscript:@"raise"] isEqual:@"CGWindowListCreateImage"]) {
    CGImageRelease(image);
    raiseIfAsked(desktop, @"CGWindowListCreateImage");
  }
  return image;
}

size_t CGImageGetWidth(CGImageRef image) { return image != NULL ? (size_t)image->width : 0; }
size_t CGImageGetHeight(CGImageRef image) { return image != NULL ? (size_t)image->height : 0; }

CGImageRef CGImageRetain(CGImageRef image) {
  if (image != NULL) retainTracked(image);
  return image;
}

void CGImageRelease(CGImageRef image) {
  if (image != NULL && releaseTracked(image, "CGImage")) delete image;
}

CGColorSpaceRef CGColorSpaceCreateWithName(CFStringRef name) {
  if (![(NSString*)name isEqual:@"kCGColorSpaceSRGB"]) return NULL;
  return track(new CGColorSpace, "CGColorSpace");
}

void CGColorSpaceRelease(CGColorSpaceRef space) {
  if (space != NULL && releaseTracked(space, "CGColorSpace")) delete space;
}

CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space, uint32_t bitmapInfo) {
  NSDictionary* desktop = readDesktop();
  const uint32_t alpha = bitmapInfo & kCGBitmapAlphaInfoMask;
  const uint32_t order = bitmapInfo & kCGBitmapByteOrderMask;
  const bool first = alpha == kCGImageAlphaPremultipliedFirst || alpha == kCGImageAlphaFirst ||
                     alpha == kCGImageAlphaNoneSkipFirst;
  const bool last = alpha == kCGImageAlphaPremultipliedLast || alpha == kCGImageAlphaLast ||
                    alpha == kCGImageAlphaNoneSkipLast;
  logCall(desktop,
          [NSString stringWithFormat:@"CGBitmapContextCreate %zux%zu bytesPerRow=%zu "
                                     @"bits=%zu info=0x%x",
                                     width, height, bytesPerRow, bitsPerComponent, bitmapInfo]);
  if (data == NULL || space == NULL || bitsPerComponent != 8 || bytesPerRow < width * 4 ||
      (!first && !last) ||
      (order != kCGBitmapByteOrder32Big && order != kCGBitmapByteOrder32Little)) {
    return NULL;
  }
  CGContext* c = new CGContext;
  c->data = static_cast<uint8_t*>(data);
  c->width = (long)width;
  c->height = (long)height;
  c->bytesPerRow = (long)bytesPerRow;
  orderNamed(
      order == kCGBitmapByteOrder32Big ? (first ? @"ARGB" : @"RGBA") : (first ? @"BGRA" : @"ABGR"),
      c->index);
  return track(c, "CGContext");
}

void CGContextSetInterpolationQuality(CGContextRef /*c*/, CGInterpolationQuality /*quality*/) {}

// Nearest-neighbour scaling of `image` into `rect` (the context's origin at
// its bottom left, its first row of memory the top of the picture).
void CGContextDrawImage(CGContextRef c, CGRect rect, CGImageRef image) {
  NSDictionary* desktop = readDesktop();
  raiseIfAsked(desktop, @"CGContextDrawImage");
  if (c == NULL || image == NULL || rect.size.width <= 0 || rect.size.height <= 0) return;
  long written = 0;
  for (long row = 0; row < c->height; ++row) {
    const double y = c->height - row - 0.5;  // pixel centre, y up
    if (y < rect.origin.y || y >= rect.origin.y + rect.size.height) continue;
    const long sy =
        (long)((rect.origin.y + rect.size.height - y) * image->height / rect.size.height);
    for (long col = 0; col < c->width; ++col) {
      const double x = col + 0.5;
      if (x < rect.origin.x || x >= rect.origin.x + rect.size.width) continue;
      const long sx = (long)((x - rect.origin.x) * image->width / rect.size.width);
      const uint8_t* s = &image->bytes[(size_t)(sy * image->bytesPerRow + sx * 4)];
      uint8_t* d = c->data + row * c->bytesPerRow + col * 4;
      for (int k = 0; k < 4; ++k) d[c->index[k]] = s[image->index[k]];
      ++written;
    }
  }
  logCall(desktop,
          [NSString stringWithFormat:@"CGContextDrawImage rect=%@ image=%ldx%ld pixels=%ld",
                                     rectText(rect), image->width, image->height, written]);
}

void CGContextRelease(CGContextRef c) {
  if (c != NULL && releaseTracked(c, "CGContext")) delete c;
}

}  // extern "C"
