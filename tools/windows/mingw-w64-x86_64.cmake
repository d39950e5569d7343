# Cross-building for 64-bit Windows with Debian's MinGW-w64 (POSIX threads flavour, which
# std::thread needs). The dependencies are looked up only in KORVALT_MINGW_PREFIX (built by
# tools/windows/build-deps) and in the toolchain's own sysroot (zlib from libz-mingw-w64-dev).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVALT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVALT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVALT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVALT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KORVALT_MINGW_TRIPLE}-gcc-ar-posix)
set(CMAKE_RANLIB ${KORVALT_MINGW_TRIPLE}-gcc-ranlib-posix)

# try_compile re-reads this file in a fresh project: the prefix travels in the environment.
if(NOT DEFINED ENV{KORVALT_MINGW_PREFIX})
    message(FATAL_ERROR "KORVALT_MINGW_PREFIX (the folder of the cross-built dependencies) is not set")
endif()
set(KORVALT_MINGW_PREFIX $ENV{KORVALT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH ${KORVALT_MINGW_PREFIX} /usr/${KORVALT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Header-only libraries (asio, stb) are found by include path alone, as on Linux.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${KORVALT_MINGW_PREFIX}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${KORVALT_MINGW_PREFIX}/include)

# One self-contained .exe: the C and C++ runtimes and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(ENV{PKG_CONFIG_LIBDIR} ${KORVALT_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR ${KORVALT_MINGW_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
# libz-mingw-w64-dev ships the static library beside the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
