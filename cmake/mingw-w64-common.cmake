# What both Windows cross builds share; the toolchain files for x64 and x86
# set CMAKE_SYSTEM_PROCESSOR and the tools' triplet, then include this.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QUILLON_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLON_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${QUILLON_MINGW_PREFIX}-windres)
find_program(QUILLON_WIDL NAMES ${QUILLON_MINGW_PREFIX}-widl widl)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLON_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The plugin and its tools carry their own C and C++ runtime, so nothing but
# system DLLs has to sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
