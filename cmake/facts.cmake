# What several parts of the build and its checks must agree on, written
# once: the warnings, the host functions the plug-ins import, and the table
# of builds. Included by CMakeLists.txt, cmake/windows.cmake and
# tests/wine/CMakeLists.txt; run as a script by package/make-dist.sh for the
# Octave package, which builds with mkoctfile outside CMake:
#
#   cmake -DUARTBOX_PACKAGE_SRC=DIR -P cmake/facts.cmake
#
# fills in DIR/Makefile's @WARNINGS@ and writes each Octave build's line 27
# header in DIR/builds/NAME/.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.16)
endif()
include_guard(GLOBAL)

# Every build's warnings. The CMake builds take them as UARTBOX_WARNINGS,
# with -Werror under UARTBOX_WERROR (make test); the package never makes
# them errors, as its users' compilers differ.
set(UARTBOX_WARNING_FLAGS -Wall -Wextra -Wshadow -Wmissing-declarations)
if(NOT CMAKE_SCRIPT_MODE_FILE)
  option(UARTBOX_WERROR "treat warnings as errors" OFF)
  set(UARTBOX_WARNINGS ${UARTBOX_WARNING_FLAGS})
  if(UARTBOX_WERROR)
    list(APPEND UARTBOX_WARNINGS -Werror)
  endif()
endif()

# The host functions the plug-ins import, by their plain names, from libmx
# and from libmex. The sized ones carry array sizes in their arguments;
# 64-bit MATLAB exports them with the suffix _730 (host/mex.h maps them
# when UARTBOX_MX730 is defined).
set(UARTBOX_MX_FUNCTIONS mxGetM mxGetN mxIsDouble mxIsUint8 mxGetScalar mxGetString
  mxGetPr mxCreateDoubleMatrix)
set(UARTBOX_MEX_FUNCTIONS mexPrintf mexErrMsgTxt mexAtExit)
# What the port object's engine imports from libmex besides, and what of
# uartbox's it does not: it raises every error with an identifier.
set(UARTBOX_ENGINE_MEX_FUNCTIONS mexErrMsgIdAndTxt mexLock mexUnlock)
set(UARTBOX_ENGINE_MEX_UNUSED mexErrMsgTxt)
set(UARTBOX_SIZED_FUNCTIONS mxGetString mxCreateDoubleMatrix)

# The builds: name, file suffix, compile definitions, and the usage
# banner's line 27, which names the build (kept verbatim, trailing blank
# included).
set(UARTBOX_BUILDS)
function(uartbox_build name suffix defines build_line)
  if(build_line MATCHES "[\"\\\\%']")
    message(FATAL_ERROR "line 27 of build ${name} holds a quote, backslash or %: [${build_line}]")
  endif()
  set(UARTBOX_BUILDS ${UARTBOX_BUILDS} ${name} PARENT_SCOPE)
  set(UARTBOX_BUILD_${name}_SUFFIX ${suffix} PARENT_SCOPE)
  set(UARTBOX_BUILD_${name}_DEFINES ${defines} PARENT_SCOPE)
  set(UARTBOX_BUILD_${name}_BUILD_LINE "${build_line}" PARENT_SCOPE)
endfunction()
#             name           suffix defines       line 27
uartbox_build(octave         mex    ""            "Linux with GNU Octave")
uartbox_build(octave-windows mex    ""            "Windows with GNU Octave")
uartbox_build(mexa64         mexa64 UARTBOX_MX730 "Linux with MATLAB")
uartbox_build(mexw64         mexw64 UARTBOX_MX730 "Windows x64 with MATLAB 7.3 or later")
uartbox_build(mexw32         mexw32 ""            "Windows 2000/XP/Vista/7 with MATLAB 7.1 or later ")
uartbox_build(dll            dll    ""            "Windows 2000/XP/Vista/7 with MATLAB 5/6/7")

# Writes FILE only when its text changes, so that nothing rebuilds for an
# unchanged fact.
function(uartbox_write_file file text)
  if(EXISTS ${file})
    file(READ ${file} old)
    if("${old}" STREQUAL "${text}")
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()

# uartbox_host_imports(OUT BUILD LIB): the names BUILD imports from LIB
# (mx or mex).
function(uartbox_host_imports out build lib)
  if("${lib}" STREQUAL "mx")
    set(names ${UARTBOX_MX_FUNCTIONS})
  else()
    set(names ${UARTBOX_MEX_FUNCTIONS})
  endif()
  if(UARTBOX_MX730 IN_LIST UARTBOX_BUILD_${build}_DEFINES)
    string(REPLACE ";" "|" sized "${UARTBOX_SIZED_FUNCTIONS}")
    list(TRANSFORM names APPEND _730 REGEX "^(${sized})$")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# uartbox_write_def(FILE BUILD LIB): the module definition from which
# dlltool makes the import library of the host's libLIB.dll.
function(uartbox_write_def file build lib)
  uartbox_host_imports(names ${build} ${lib})
  if("${lib}" STREQUAL "mex")
    list(APPEND names ${UARTBOX_ENGINE_MEX_FUNCTIONS})
  endif()
  list(JOIN names "\n  " exports)
  uartbox_write_file(${file} "; Made by cmake/facts.cmake: what build ${build} imports from lib${lib}.dll.
LIBRARY lib${lib}.dll
EXPORTS
  ${exports}
")
endfunction()

# uartbox_write_build_line_header(DIR BUILD): DIR/uartbox_build.h, which
# src/uartbox.cpp includes for its banner's line 27.
function(uartbox_write_build_line_header dir build)
  uartbox_write_file(${dir}/uartbox_build.h "/* Made by cmake/facts.cmake: build ${build}. */
#define BUILD_LINE \"${UARTBOX_BUILD_${build}_BUILD_LINE}\"
")
endfunction()

# uartbox_use_build(TARGET BUILD): TARGET compiles the core as BUILD: its
# definitions, its line 27 and its file suffix.
function(uartbox_use_build target build)
  if(NOT build IN_LIST UARTBOX_BUILDS)
    message(FATAL_ERROR "no build ${build} in cmake/facts.cmake")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/builds/${build})
  uartbox_write_build_line_header(${dir} ${build})
  target_include_directories(${target} BEFORE PRIVATE ${dir})
  target_compile_definitions(${target} PRIVATE ${UARTBOX_BUILD_${build}_DEFINES})
  set_target_properties(${target} PROPERTIES SUFFIX .${UARTBOX_BUILD_${build}_SUFFIX})
endfunction()

# uartbox_write_shell_facts(FILE): the table of builds and the host
# functions each imports, as bash variables for the checks of the built
# plug-ins (tests/hosts, tests/wine) to source.
function(uartbox_write_shell_facts file)
  set(suffixes)
  set(lines)
  set(mx_imports)
  set(mex_imports)
  foreach(build ${UARTBOX_BUILDS})
    string(APPEND suffixes " [${build}]=${UARTBOX_BUILD_${build}_SUFFIX}")
    string(APPEND lines "\n  [${build}]='${UARTBOX_BUILD_${build}_BUILD_LINE}'")
    uartbox_host_imports(names ${build} mx)
    list(JOIN names " " names)
    string(APPEND mx_imports "\n  [${build}]='${names}'")
    uartbox_host_imports(names ${build} mex)
    list(JOIN names " " names)
    string(APPEND mex_imports "\n  [${build}]='${names}'")
  endforeach()
  # The build a file's suffix names, where only one build makes it.
  set(by_suffix)
  foreach(build ${UARTBOX_BUILDS})
    set(suffix ${UARTBOX_BUILD_${build}_SUFFIX})
    set(makers 0)
    foreach(other ${UARTBOX_BUILDS})
      if("${UARTBOX_BUILD_${other}_SUFFIX}" STREQUAL "${suffix}")
        math(EXPR makers "${makers} + 1")
      endif()
    endforeach()
    if(makers EQUAL 1)
      string(APPEND by_suffix " [${suffix}]=${build}")
    endif()
  endforeach()
  list(JOIN UARTBOX_BUILDS " " builds)
  list(JOIN UARTBOX_SIZED_FUNCTIONS " " sized)
  set(engine_mex ${UARTBOX_MEX_FUNCTIONS})
  list(REMOVE_ITEM engine_mex ${UARTBOX_ENGINE_MEX_UNUSED})
  list(APPEND engine_mex ${UARTBOX_ENGINE_MEX_FUNCTIONS})
  list(JOIN engine_mex " " engine_mex)
  uartbox_write_file(${file} "# Made by cmake/facts.cmake: the builds, their file suffixes, their
# banner line 27 and the host functions each imports from libmx and libmex;
# the port object's engine imports the same from libmx, and ENGINE_MEX_IMPORTS
# from libmex.
BUILDS=(${builds})
declare -A BUILD_SUFFIX=(${suffixes})
declare -A BUILD_OF_SUFFIX=(${by_suffix})
declare -A BUILD_LINE=(${lines})
declare -A BUILD_MX_IMPORTS=(${mx_imports})
declare -A BUILD_MEX_IMPORTS=(${mex_imports})
SIZED_FUNCTIONS=(${sized})
ENGINE_MEX_IMPORTS=(${engine_mex})
")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT UARTBOX_PACKAGE_SRC)
    message(FATAL_ERROR "usage: cmake -DUARTBOX_PACKAGE_SRC=DIR -P cmake/facts.cmake")
  endif()
  file(READ ${UARTBOX_PACKAGE_SRC}/Makefile makefile)
  list(JOIN UARTBOX_WARNING_FLAGS " " warnings)
  string(REPLACE "@WARNINGS@" "${warnings}" makefile "${makefile}")
  file(WRITE ${UARTBOX_PACKAGE_SRC}/Makefile "${makefile}")
  foreach(build octave octave-windows)
    uartbox_write_build_line_header(${UARTBOX_PACKAGE_SRC}/builds/${build} ${build})
  endforeach()
endif()
