# The Windows plug-ins, cross-built with mingw-w64 through the toolchain
# files beside this one (tools/build-windows.sh runs it; make windows):
#   UARTBOX_MEXW64=OFF: uartbox.dll (banner line 27 "... with MATLAB 5/6/7")
#                       and uartbox.mexw32 ("... MATLAB 7.1 or later"),
#                       importing the host's plain names
#   UARTBOX_MEXW64=ON:  uartbox.mexw64 ("Windows x64 with MATLAB 7.3 or
#                       later"), importing the 64-bit hosts' names
# into UARTBOX_WINDOWS_OUT with the help files of toolbox/, and in
# UARTBOX_WINDOWS_HARNESS what the Wine tests load them with: our stand-in
# libmx.dll and libmex.dll and plugin_host.exe (host/standin/).
option(UARTBOX_MEXW64 "build uartbox.mexw64 instead of the 32-bit pair" OFF)
set(UARTBOX_WINDOWS_OUT ${CMAKE_BINARY_DIR} CACHE PATH "where the plug-ins go")
set(UARTBOX_WINDOWS_HARNESS ${UARTBOX_WINDOWS_OUT}/harness CACHE PATH "where the Wine harness goes")

# The C++ runtime and libgcc go inside each module; -static also keeps a
# posix-threads compiler's winpthread out of the import table.
set(WINDOWS_LINK -s -static -static-libgcc -static-libstdc++)
if(UARTBOX_MEXW64)
  # The two sized operations by their 64-bit names, in the plug-in and in the
  # stand-ins alike (host/mex.h maps them).
  set(HOST_NAMES UARTBOX_MX730)
  set(MX_DEF libmx_730)
  set(VARIANTS mexw64)
else()
  set(HOST_NAMES)
  set(MX_DEF libmx)
  set(VARIANTS dll mexw32)
endif()

# Import libraries for the host's DLLs, from our own .def files.
set(IMPORT_DIR ${CMAKE_BINARY_DIR}/import)
set(HOST_IMPORTS)
foreach(lib mx mex)
  if(lib STREQUAL mx)
    set(def ${CMAKE_SOURCE_DIR}/host/win/${MX_DEF}.def)
  else()
    set(def ${CMAKE_SOURCE_DIR}/host/win/libmex.def)
  endif()
  add_custom_command(OUTPUT ${IMPORT_DIR}/lib${lib}.a
    COMMAND ${CMAKE_COMMAND} -E make_directory ${IMPORT_DIR}
    COMMAND ${UARTBOX_DLLTOOL} -d ${def} -D lib${lib}.dll -l ${IMPORT_DIR}/lib${lib}.a
    DEPENDS ${def} VERBATIM)
  list(APPEND HOST_IMPORTS ${IMPORT_DIR}/lib${lib}.a)
endforeach()
add_custom_target(host_imports DEPENDS ${HOST_IMPORTS})

# Only the gateway differs between the plug-ins of one build.
set(GATEWAY ${CMAKE_SOURCE_DIR}/src/uartbox.cpp)
set(CORE_PARTS ${UARTBOX_CORE_SOURCES})
list(REMOVE_ITEM CORE_PARTS ${GATEWAY})
add_library(uartbox_core OBJECT ${CORE_PARTS})
target_include_directories(uartbox_core PRIVATE src platform host)
target_compile_definitions(uartbox_core PRIVATE ${HOST_NAMES})
target_compile_options(uartbox_core PRIVATE ${UARTBOX_WARNINGS})

foreach(variant ${VARIANTS})
  add_library(uartbox_${variant} MODULE ${GATEWAY} $<TARGET_OBJECTS:uartbox_core>)
  target_include_directories(uartbox_${variant} PRIVATE src platform host)
  string(TOUPPER ${variant} VARIANT)
  if(NOT variant STREQUAL dll)
    target_compile_definitions(uartbox_${variant} PRIVATE UARTBOX_${VARIANT})
  endif()
  target_compile_definitions(uartbox_${variant} PRIVATE ${HOST_NAMES})
  target_compile_options(uartbox_${variant} PRIVATE ${UARTBOX_WARNINGS})
  target_link_options(uartbox_${variant} PRIVATE ${WINDOWS_LINK})
  target_link_libraries(uartbox_${variant} PRIVATE ${HOST_IMPORTS} user32 kernel32)
  add_dependencies(uartbox_${variant} host_imports)
  set_target_properties(uartbox_${variant} PROPERTIES OUTPUT_NAME uartbox PREFIX ""
    SUFFIX .${variant} LIBRARY_OUTPUT_DIRECTORY ${UARTBOX_WINDOWS_OUT})
endforeach()

file(GLOB HELP_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/toolbox/*.m)
add_custom_target(uartbox_help ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HELP_FILES} ${UARTBOX_WINDOWS_OUT}
  DEPENDS ${HELP_FILES} VERBATIM)

# The Wine harness: the stand-in host libraries and the program that loads
# a plug-in through them.
set(STANDIN ${CMAKE_SOURCE_DIR}/host/standin)
foreach(lib mx mex)
  add_library(standin_${lib} SHARED ${STANDIN}/standin_${lib}.cpp)
  target_include_directories(standin_${lib} PRIVATE host host/standin)
  target_compile_definitions(standin_${lib} PRIVATE ${HOST_NAMES})
  target_compile_options(standin_${lib} PRIVATE ${UARTBOX_WARNINGS})
  target_link_options(standin_${lib} PRIVATE ${WINDOWS_LINK})
  set_target_properties(standin_${lib} PROPERTIES OUTPUT_NAME ${lib} PREFIX lib
    RUNTIME_OUTPUT_DIRECTORY ${UARTBOX_WINDOWS_HARNESS})
endforeach()
add_executable(plugin_host ${STANDIN}/plugin_host.cpp)
target_include_directories(plugin_host PRIVATE host host/standin)
target_compile_definitions(plugin_host PRIVATE ${HOST_NAMES})
target_compile_options(plugin_host PRIVATE ${UARTBOX_WARNINGS})
target_link_options(plugin_host PRIVATE ${WINDOWS_LINK})
target_link_libraries(plugin_host PRIVATE standin_mx standin_mex)
set_target_properties(plugin_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${UARTBOX_WINDOWS_HARNESS})
