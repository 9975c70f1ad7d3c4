// The ScreenCaptureKit declarations that the macOS platform file uses,
// written from Apple's published reference. The framework exists from macOS
// 12.3 (the screenshot call from 14.0) and is linked weakly, so its classes
// are nil where it is missing. On Linux the fake window server defines these
// classes; the Mac build check compiles against the declarations as they are.
#pragma once

#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

#define DCAP_SCK_AVAILABLE(v) __attribute__((availability(macos, introduced = v)))

DCAP_SCK_AVAILABLE(12.3)
@interface SCDisplay : NSObject
- (CGDirectDisplayID)displayID;
- (NSInteger)width;   // points
- (NSInteger)height;  // points
- (CGRect)frame;      // points of the global display space
@end

DCAP_SCK_AVAILABLE(12.3)
@interface SCShareableContent : NSObject
// The completion handler runs later, on a queue of the framework's.
+ (void)getShareableContentWithCompletionHandler:(void (^)(SCShareableContent* shareableContent,
                                                           NSError* error))completionHandler;
- (NSArray*)displays;  // of SCDisplay
@end

DCAP_SCK_AVAILABLE(12.3)
@interface SCContentFilter : NSObject
- (instancetype)initWithDisplay:(SCDisplay*)display excludingWindows:(NSArray*)excluded;
@end

DCAP_SCK_AVAILABLE(12.3)
@interface SCStreamConfiguration : NSObject
- (size_t)width;
- (void)setWidth:(size_t)width;  // pixels of the output image
- (size_t)height;
- (void)setHeight:(size_t)height;
- (BOOL)showsCursor;
- (void)setShowsCursor:(BOOL)showsCursor;
@end

DCAP_SCK_AVAILABLE(14.0)
@interface SCScreenshotManager : NSObject
// The completion handler runs later, on a queue of the framework's; the image
// belongs to the framework (retain it to keep it).
+ (void)captureImageWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)config
             completionHandler:(void (^)(CGImageRef sampleBuffer, NSError* error))completionHandler;
@end
