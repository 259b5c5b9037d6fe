# The sources of every build, listed once, from the repository's root.
# CMakeLists.txt and cmake/windows.cmake build from these lists, and
# package/make-dist.sh puts exactly the shipped ones into the Octave
# package and names them in its Makefile, through this file run as a
# script:
#
#   cmake -DUARTBOX_PACKAGE_SRC=DIR -P cmake/sources.cmake
#
# which copies them into DIR (the POSIX layer into DIR/posix) and fills in
# DIR/Makefile's @..._SOURCES@. A file that is in no list is neither built
# nor shipped; tests/readme/package_files.sh holds the package to what
# CMake builds.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.16)
endif()
include_guard(GLOBAL)

# The call forms' gateway and its usage banner, in uartbox's builds.
set(UARTBOX_GATEWAY_FILES
  src/uartbox.cpp
  src/banner.cpp
  src/banner.h)

# The port object's engine, the other gateway, in uartboxengine's builds.
set(UARTBOX_ENGINE_FILES src/engine.cpp)

# The parts both gateways build on, in every build.
set(UARTBOX_CORE_FILES
  src/settings.cpp
  src/port.cpp
  src/receive.cpp
  src/schedule.cpp
  src/transmit.cpp
  src/uartbox.h
  src/port.h
  src/record.h
  src/settings.h
  src/receive.h
  src/schedule.h
  src/transmit.h
  platform/winapi.h)

# Our POSIX stand-in of the Windows services, in every build but Windows'.
set(UARTBOX_PLATFORM_FILES
  platform/posix/objects.cpp
  platform/posix/devices.cpp
  platform/posix/holders.cpp
  platform/posix/explain.cpp
  platform/posix/line.cpp
  platform/posix/comm.cpp
  platform/posix/io.cpp
  platform/posix/winserial.h
  platform/posix/internal.h
  platform/posix/testhooks.h
  platform/posix/hostlink.h
  platform/posix/devices.h
  platform/posix/explain.h)

# Of those, the rules of which device a name opens and who holds it, and
# why an open failed, which uartboxports' helper is built from as well.
set(UARTBOX_DEVICE_RULE_FILES
  platform/posix/devices.cpp
  platform/posix/holders.cpp
  platform/posix/explain.cpp
  platform/posix/devices.h
  platform/posix/explain.h)

# Octave's interrupt check, in the Octave builds on Linux.
set(UARTBOX_OCTAVE_FILES host/octave/interrupt.cpp)

# uartboxports' helper.
set(UARTBOX_HELPER_FILES toolbox/uartboxdevice.cpp)

# The test builds' table of seams and its controls: never shipped.
set(UARTBOX_PLATFORM_TEST_FILES
  platform/posix/testhooks.cpp
  platform/posix/testctl.cpp
  platform/posix/testctl.h)

get_filename_component(UARTBOX_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  # As the builds name them: full paths.
  foreach(part GATEWAY ENGINE CORE PLATFORM DEVICE_RULE OCTAVE HELPER PLATFORM_TEST)
    list(TRANSFORM UARTBOX_${part}_FILES PREPEND ${UARTBOX_SOURCE_ROOT}/
      OUTPUT_VARIABLE UARTBOX_${part}_SOURCES)
  endforeach()
  return()
endif()

if(NOT UARTBOX_PACKAGE_SRC)
  message(FATAL_ERROR "usage: cmake -DUARTBOX_PACKAGE_SRC=DIR -P cmake/sources.cmake")
endif()

# uartbox_package_files(OUT PART): PART's files copied into the package's
# source folder; OUT, its compiled files as the package's Makefile names
# them.
function(uartbox_package_files out part)
  set(compiled)
  foreach(file ${UARTBOX_${part}_FILES})
    get_filename_component(name ${file} NAME)
    if(file MATCHES "^platform/posix/")
      set(name posix/${name})
    endif()
    get_filename_component(dir ${UARTBOX_PACKAGE_SRC}/${name} DIRECTORY)
    file(COPY ${UARTBOX_SOURCE_ROOT}/${file} DESTINATION ${dir})
    if(name MATCHES "\\.cpp$")
      list(APPEND compiled ${name})
    endif()
  endforeach()
  list(JOIN compiled " " compiled)
  set(${out} "${compiled}" PARENT_SCOPE)
endfunction()

file(READ ${UARTBOX_PACKAGE_SRC}/Makefile makefile)
foreach(part GATEWAY ENGINE CORE PLATFORM DEVICE_RULE OCTAVE HELPER)
  uartbox_package_files(compiled ${part})
  string(REPLACE "@${part}_SOURCES@" "${compiled}" makefile "${makefile}")
endforeach()
file(WRITE ${UARTBOX_PACKAGE_SRC}/Makefile "${makefile}")
