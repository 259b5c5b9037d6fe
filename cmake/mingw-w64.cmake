# Cross-compiling for Windows with mingw-w64; included by the toolchain file
# of each target, which sets UARTBOX_MINGW_TRIPLET first. The win32-threads
# compiler is the default: its runtime needs no libwinpthread-1.dll.
# tools/build-windows.sh passes the compiler it found as CMAKE_CXX_COMPILER.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${UARTBOX_MINGW_TRIPLET})
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${UARTBOX_MINGW_TRIPLET}-g++-win32)
endif()
set(UARTBOX_DLLTOOL ${UARTBOX_MINGW_TRIPLET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${UARTBOX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
