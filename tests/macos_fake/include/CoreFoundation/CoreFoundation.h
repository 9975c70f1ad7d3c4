// The CoreFoundation declarations that the macOS platform files use, written
// from Apple's published reference: opaque object types, the array calls and
// reference counting. On Linux the fake window server (fake_window_server.mm)
// defines them over Foundation objects (an array is an NSArray, a dictionary
// an NSDictionary); the Mac build check compiles against them as they are.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef const void* CFTypeRef;
typedef long CFIndex;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFString* CFStringRef;

#ifdef __cplusplus
extern "C" {
#endif

CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

#ifdef __cplusplus
}
#endif
