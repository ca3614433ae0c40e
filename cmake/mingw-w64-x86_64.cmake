# Cross build for Windows on x86-64 with Debian's MinGW-w64 (posix threads flavour, for
# std::thread). Programs are linked statically: they need no DLL beyond Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CLIENT_ROBOT_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CLIENT_ROBOT_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CLIENT_ROBOT_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${CLIENT_ROBOT_MINGW_HOST}-windres)
set(CMAKE_AR ${CLIENT_ROBOT_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${CLIENT_ROBOT_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# The libraries cross-built by scripts/mingw-deps.sh, which writes their prefixes here
# (absent while it builds those libraries themselves).
set(CLIENT_ROBOT_MINGW_PREFIXES "")
include(${CMAKE_CURRENT_LIST_DIR}/../build/mingw-deps.cmake OPTIONAL)
set(CMAKE_FIND_ROOT_PATH /usr/${CLIENT_ROBOT_MINGW_HOST} ${CLIENT_ROBOT_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: zlib also comes as an import library of a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and programs run under Wine on the build machine.
find_program(CLIENT_ROBOT_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(CLIENT_ROBOT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CLIENT_ROBOT_WINE})
endif()
