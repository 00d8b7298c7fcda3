# Cross build for 64-bit Windows with Debian's mingw-w64 (GCC 12, POSIX threads, which
# std::jthread and std::mutex need). The libraries come from scripts/windows-deps.sh, which
# also uses this file to build them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSARY_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSARY_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSARY_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSARY_MINGW}-windres)

# Where windows-deps.sh installed the libraries: its "current" link unless told otherwise.
if(NOT TESSARY_WINDOWS_DEPS)
  if(DEFINED ENV{TESSARY_WINDOWS_DEPS})
    set(TESSARY_WINDOWS_DEPS $ENV{TESSARY_WINDOWS_DEPS})
  else()
    set(TESSARY_WINDOWS_DEPS /var/cache/tessary-windows-deps/current)
  endif()
endif()
# try_compile projects read this file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSARY_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${TESSARY_WINDOWS_DEPS} /usr/${TESSARY_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows libraries only, with what static linking needs.
set(ENV{PKG_CONFIG_LIBDIR} ${TESSARY_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# Everything static, the compiler's own run-time included: the program then imports
# system DLLs only, and the tests run under Wine without a DLL search path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and build-time tools run under Wine.
find_program(TESSARY_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TESSARY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSARY_WINE})
endif()
