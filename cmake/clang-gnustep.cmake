# The macOS sources built on Linux: clang compiles the C++ and the
# Objective-C++ (against GNUstep base and the stand-ins of tests/macos_fake).
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_OBJCXX_COMPILER clang++)
