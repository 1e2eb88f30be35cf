# Cross build for 64-bit Windows with mingw-w64 (Debian: the packages
# g++-mingw-w64-x86-64-posix and wine64), tests run under Wine:
#   cmake --workflow --preset windows
# The posix thread model gives std::thread. Everything is linked
# statically, so postroom.exe imports only DLLs of Windows itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(POSTROOM_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${POSTROOM_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${POSTROOM_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${POSTROOM_MINGW}-windres)
set(CMAKE_AR ${POSTROOM_MINGW}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${POSTROOM_MINGW}-ranlib CACHE FILEPATH "ranlib")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs of the build run under Wine. The build tree's CMakeLists puts a
# wrapper in its place that keeps a prefix of the build tree's own.
find_program(POSTROOM_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(POSTROOM_WINE64 NAMES wine64 wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${POSTROOM_WINE64})

set(CMAKE_FIND_ROOT_PATH /usr/${POSTROOM_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
