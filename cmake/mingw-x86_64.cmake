# Cross build of the 64-bit twin: the same sources, for machines whose
# kernel runs no 32-bit programs and so only wine64.
set(TOOLCHAIN_ARCH x86_64)
set(WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
