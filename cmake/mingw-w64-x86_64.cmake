# Cross build for 64-bit Windows (64-bit hosts) with Debian's mingw-w64
# (g++-mingw-w64-x86-64, mingw-w64-tools):
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake   (or: cmake --preset win64)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLON_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "Target triplet of the mingw-w64 tools")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
