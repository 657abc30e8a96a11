# Cross-builds for 64-bit Windows with Debian's mingw-w64 (thread model posix, so that std::thread,
# std::mutex and std::condition_variable work). Usage:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Libraries cross-built by scripts/windows-deps.sh are found under ENDCUE_WINDOWS_DEPS (default
# build-windows/deps), through their pkg-config files and CMake's find_* commands.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ENDCUE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ENDCUE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ENDCUE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ENDCUE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ENDCUE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ENDCUE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The prefix of the cross-built libraries. An environment variable, so that it also reaches
# CMake's try_compile projects, which read this file anew.
if(NOT DEFINED ENDCUE_WINDOWS_DEPS)
  if(DEFINED ENV{ENDCUE_WINDOWS_DEPS})
    set(ENDCUE_WINDOWS_DEPS "$ENV{ENDCUE_WINDOWS_DEPS}")
  else()
    get_filename_component(ENDCUE_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps"
                           ABSOLUTE)
  endif()
endif()
set(ENV{ENDCUE_WINDOWS_DEPS} "${ENDCUE_WINDOWS_DEPS}")

set(CMAKE_FIND_ROOT_PATH /usr/${ENDCUE_MINGW_TRIPLE} "${ENDCUE_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the cross-built libraries, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${ENDCUE_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The compiler's runtime (libgcc, libstdc++, winpthread) linked in statically: without it the
# programs need the compiler's DLLs beside them and do not start.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
