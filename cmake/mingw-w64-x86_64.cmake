# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads,
# so std::thread works). The dependency prefix built by
# scripts/windows/build-deps.sh is passed as SENDEFANG_WIN_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")

# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SENDEFANG_WIN_DEPS)
if(NOT SENDEFANG_WIN_DEPS AND DEFINED ENV{SENDEFANG_WIN_DEPS})
  set(SENDEFANG_WIN_DEPS "$ENV{SENDEFANG_WIN_DEPS}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
if(SENDEFANG_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${SENDEFANG_WIN_DEPS}")
endif()
# pkg-config (libzip) reads only the prefix's files, never the build machine's.
if(SENDEFANG_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${SENDEFANG_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A portable program: the C and C++ runtimes and winpthreads linked in, so the
# executable needs nothing beside it but the DLLs Windows itself brings.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine runs the test programs on the build machine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # Debian's wine64 package puts it outside PATH.
  find_program(_wine64 NAMES wine64 PATHS /usr/lib/wine)
  if(_wine64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${_wine64})
  endif()
endif()
