# Cross build of the shipped Windows executable (32-bit, static).
set(TOOLCHAIN_ARCH i686)
set(WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
