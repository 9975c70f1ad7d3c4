// The Foundation declarations that the macOS platform files use, written
// from Apple's published reference, for the Mac build check only
// (scripts/check-mac-build.js compiles the platform files against them with
// the flags that gyp generates for macOS). The GNUstep build of the tests
// uses GNUstep's own Foundation instead.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef long NSInteger;
typedef unsigned long NSUInteger;
#if defined(__arm64__) || defined(__aarch64__)
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#ifndef nil
#define nil ((id)0)
#endif

@class NSString;

__attribute__((objc_root_class))
@interface NSObject {
  Class isa;
}
+ (instancetype)alloc;
+ (instancetype)new;
+ (Class)class;
+ (BOOL)respondsToSelector:(SEL)aSelector;
- (instancetype)init;
- (instancetype)retain;
- (oneway void)release;
- (instancetype)autorelease;
- (void)dealloc;
- (Class)class;
- (BOOL)isKindOfClass:(Class)aClass;
- (BOOL)respondsToSelector:(SEL)aSelector;
- (BOOL)isEqual:(id)object;
@end

@interface NSString : NSObject
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
+ (instancetype)stringWithFormat:(NSString*)format, ...;
- (const char*)UTF8String;
- (NSUInteger)length;
- (BOOL)isEqualToString:(NSString*)aString;
@end

@interface NSNumber : NSObject
- (int)intValue;
- (long)longValue;
- (double)doubleValue;
@end

@interface NSArray : NSObject
+ (instancetype)array;
- (NSUInteger)count;
- (id)objectAtIndex:(NSUInteger)index;
@end

@interface NSDictionary : NSObject
- (id)objectForKey:(id)aKey;
- (id)objectForKeyedSubscript:(id)key;
@end

@interface NSError : NSObject
- (NSInteger)code;
@end

@interface NSException : NSObject
+ (void)raise:(NSString*)name format:(NSString*)format, ...;
- (NSString*)reason;
@end

#ifdef __cplusplus
extern "C" {
#endif
Class NSClassFromString(NSString* aClassName);
#ifdef __cplusplus
}
#endif
