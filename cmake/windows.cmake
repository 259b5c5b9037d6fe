# The Windows plug-ins, cross-built with mingw-w64 through the toolchain
# files beside this one (tools/build-windows.sh runs it; make windows):
#   UARTBOX_MEXW64=OFF: the builds dll and mexw32 of the table in
#                       facts.cmake, uartbox.dll and uartbox.mexw32
#   UARTBOX_MEXW64=ON:  the build mexw64, uartbox.mexw64
# into UARTBOX_WINDOWS_OUT with the help files of toolbox/, and in
# UARTBOX_WINDOWS_HARNESS what the Wine tests load them with: our stand-in
# libmx.dll and libmex.dll and plugin_host.exe (host/standin/), and the
# facts the tests expect (facts.sh).
option(UARTBOX_MEXW64 "build uartbox.mexw64 instead of the 32-bit pair" OFF)
set(UARTBOX_WINDOWS_OUT ${CMAKE_BINARY_DIR} CACHE PATH "where the plug-ins go")
set(UARTBOX_WINDOWS_HARNESS ${UARTBOX_WINDOWS_OUT}/harness CACHE PATH "where the Wine harness goes")

# The C++ runtime and libgcc go inside each module; -static also keeps a
# posix-threads compiler's winpthread out of the import table.
set(WINDOWS_LINK -s -static -static-libgcc -static-libstdc++)
if(UARTBOX_MEXW64)
  set(VARIANTS mexw64)
else()
  set(VARIANTS dll mexw32)
endif()
# The builds of one run share the core's objects, the host's import
# libraries and the stand-ins, so their definitions must agree.
list(GET VARIANTS 0 FIRST)
set(HOST_DEFINES ${UARTBOX_BUILD_${FIRST}_DEFINES})
foreach(variant ${VARIANTS})
  if(NOT "${UARTBOX_BUILD_${variant}_DEFINES}" STREQUAL "${HOST_DEFINES}")
    message(FATAL_ERROR "builds ${VARIANTS} differ in their definitions")
  endif()
endforeach()

# Import libraries for the host's DLLs, from module definitions made from
# the list of host functions.
set(IMPORT_DIR ${CMAKE_BINARY_DIR}/import)
set(HOST_IMPORTS)
foreach(lib mx mex)
  set(def ${IMPORT_DIR}/lib${lib}.def)
  uartbox_write_def(${def} ${FIRST} ${lib})
  add_custom_command(OUTPUT ${IMPORT_DIR}/lib${lib}.a
    COMMAND ${UARTBOX_DLLTOOL} -d ${def} -D lib${lib}.dll -l ${IMPORT_DIR}/lib${lib}.a
    DEPENDS ${def} VERBATIM)
  list(APPEND HOST_IMPORTS ${IMPORT_DIR}/lib${lib}.a)
endforeach()
add_custom_target(host_imports DEPENDS ${HOST_IMPORTS})

# Only the usage banner, which names the build, differs between the
# plug-ins of one build: it and the gateway are built for each.
set(GATEWAY ${UARTBOX_GATEWAY_SOURCES})
add_library(uartbox_core OBJECT ${UARTBOX_CORE_SOURCES})
target_include_directories(uartbox_core PRIVATE src platform host)
target_compile_definitions(uartbox_core PRIVATE ${HOST_DEFINES})
target_compile_options(uartbox_core PRIVATE ${UARTBOX_WARNINGS})

# windows_module(TARGET OUTPUT_NAME FOLDER VARIANT GATEWAY...): a plug-in of
# the core's objects behind a gateway, built as VARIANT.
function(windows_module target name folder variant)
  add_library(${target} MODULE ${ARGN} $<TARGET_OBJECTS:uartbox_core>)
  target_include_directories(${target} PRIVATE src platform host)
  uartbox_use_build(${target} ${variant})
  target_compile_options(${target} PRIVATE ${UARTBOX_WARNINGS})
  target_link_options(${target} PRIVATE ${WINDOWS_LINK})
  target_link_libraries(${target} PRIVATE ${HOST_IMPORTS} user32 kernel32)
  add_dependencies(${target} host_imports)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${folder})
endfunction()

# The port object's engine goes beside the plug-ins of MATLAB 7.1 and
# later, in the private folder of the toolbox's files; MATLAB 5/6/7's dll
# keeps the call forms only (classdef needs MATLAB 7.6).
foreach(variant ${VARIANTS})
  windows_module(uartbox_${variant} uartbox ${UARTBOX_WINDOWS_OUT} ${variant} ${GATEWAY})
  if(NOT variant STREQUAL dll)
    windows_module(uartboxengine_${variant} uartboxengine ${UARTBOX_WINDOWS_OUT}/private
      ${variant} ${UARTBOX_ENGINE_SOURCES})
  endif()
endforeach()

file(GLOB HELP_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/toolbox/*.m)
add_custom_target(uartbox_help ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HELP_FILES} ${UARTBOX_WINDOWS_OUT}
  DEPENDS ${HELP_FILES} VERBATIM)

# The Wine harness: the stand-in host libraries, the program that loads a
# plug-in through them, and the facts tests/hosts/plugin.sh expects.
uartbox_write_shell_facts(${UARTBOX_WINDOWS_HARNESS}/facts.sh)
set(STANDIN ${CMAKE_SOURCE_DIR}/host/standin)
foreach(lib mx mex)
  add_library(standin_${lib} SHARED ${STANDIN}/standin_${lib}.cpp)
  target_include_directories(standin_${lib} PRIVATE host host/standin)
  target_compile_definitions(standin_${lib} PRIVATE ${HOST_DEFINES})
  target_compile_options(standin_${lib} PRIVATE ${UARTBOX_WARNINGS})
  target_link_options(standin_${lib} PRIVATE ${WINDOWS_LINK})
  set_target_properties(standin_${lib} PROPERTIES OUTPUT_NAME ${lib} PREFIX lib
    RUNTIME_OUTPUT_DIRECTORY ${UARTBOX_WINDOWS_HARNESS})
endforeach()
# libmx's arrays are the shared model's.
target_sources(standin_mx PRIVATE ${CMAKE_SOURCE_DIR}/host/mxarrays.cpp)
add_executable(plugin_host ${STANDIN}/plugin_host.cpp)
target_include_directories(plugin_host PRIVATE host host/standin)
target_compile_definitions(plugin_host PRIVATE ${HOST_DEFINES})
target_compile_options(plugin_host PRIVATE ${UARTBOX_WARNINGS})
target_link_options(plugin_host PRIVATE ${WINDOWS_LINK})
target_link_libraries(plugin_host PRIVATE standin_mx standin_mex)
set_target_properties(plugin_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${UARTBOX_WINDOWS_HARNESS})
