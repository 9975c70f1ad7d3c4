// Linux stand-in for the few CoreFoundation declarations the macOS platform
// files use, for building them against GNUstep. Objects are Foundation
// objects (an array is an NSArray, a dictionary an NSDictionary), created
// and released through the fake window server (fake_window_server.mm).
#pragma once

#include <stdint.h>

typedef const void* CFTypeRef;
typedef long CFIndex;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFString* CFStringRef;

#ifdef __cplusplus
extern "C" {
#endif

CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
void CFRelease(CFTypeRef object);

#ifdef __cplusplus
}
#endif
