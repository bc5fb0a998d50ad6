# Shared part of the Windows cross builds (static, mingw-w64). The including
# toolchain file sets TOOLCHAIN_ARCH (i686 or x86_64) and WINE_ARCH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TOOLCHAIN_ARCH})
set(TOOLCHAIN_PREFIX ${TOOLCHAIN_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_AR ${TOOLCHAIN_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOOLCHAIN_PREFIX}-ranlib CACHE FILEPATH "")

# The cross-built libraries live in a cache outside the clone (scripts/xlibs).
if(NOT XLIBS_PREFIX)
  set(XLIBS_PREFIX /var/cache/launcher-xlibs/current-${TOOLCHAIN_ARCH})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX} ${XLIBS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Unit tests of the cross build run under the Wine of its own word size, so
# ctest treats every build alike.
set(CMAKE_CROSSCOMPILING_EMULATOR env LAUNCHER_WINE_ARCH=${WINE_ARCH}
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
