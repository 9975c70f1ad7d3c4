# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread
# model: std::thread and std::mutex need it). Programs run under Wine
# through CMAKE_CROSSCOMPILING_EMULATOR, so CTest runs them as on Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # Debian's wine64 package has no /usr/bin/wine wrapper.
  find_program(DCAP_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(NOT DCAP_WINE64)
    find_program(DCAP_WINE64 NAMES wine64 wine)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DCAP_WINE64})
endif()
