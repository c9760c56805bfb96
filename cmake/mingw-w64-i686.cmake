# Cross build for 32-bit Windows (32-bit hosts) with Debian's mingw-w64
# (g++-mingw-w64-i686, mingw-w64-tools):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake   (or: cmake --preset win32)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUILLON_MINGW_PREFIX i686-w64-mingw32 CACHE STRING "Target triplet of the mingw-w64 tools")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
