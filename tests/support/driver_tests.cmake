# add_driver_tests(PREFIX LABEL DRIVER [PROPERTIES...]): one test PREFIX_NAME
# per case the driver lists (DRIVER --list, "NAME SECONDS" a line), each run
# as `bash DRIVER BUILD_DIR NAME` with that time limit, the label and any
# further test properties. A change of the driver configures again.
function(add_driver_tests prefix label driver)
  execute_process(COMMAND bash ${driver} --list
    OUTPUT_VARIABLE rows RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${driver} --list failed: ${err}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${driver})
  string(REPLACE "\n" ";" rows "${rows}")
  foreach(row IN LISTS rows)
    if(row STREQUAL "")
      continue()
    endif()
    separate_arguments(row UNIX_COMMAND "${row}")
    list(GET row 0 name)
    list(GET row 1 seconds)
    add_test(NAME ${prefix}_${name} COMMAND bash ${driver} ${CMAKE_BINARY_DIR} ${name})
    set_tests_properties(${prefix}_${name} PROPERTIES TIMEOUT ${seconds} LABELS ${label} ${ARGN})
  endforeach()
endfunction()
