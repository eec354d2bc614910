# Steps the install test scripts share. Include with
# include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake).

# Runs a command (in RUN_DIRECTORY when set) and fails the script unless it
# succeeds; its standard output is left in run_output.
function(run what)
  set(directory)
  if(DEFINED RUN_DIRECTORY)
    set(directory WORKING_DIRECTORY "${RUN_DIRECTORY}")
  endif()
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  ${directory})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Fails unless the list found holds exactly the lines of expected_file, in
# any order, with @VERSION@, @SOVERSION@ and @MULTIARCH@ standing for
# VERSION, SOVERSION and MULTIARCH.
function(expect_listing what found expected_file)
  file(STRINGS "${expected_file}" wanted)
  list(TRANSFORM wanted REPLACE "@VERSION@" "${VERSION}")
  list(TRANSFORM wanted REPLACE "@SOVERSION@" "${SOVERSION}")
  list(TRANSFORM wanted REPLACE "@MULTIARCH@" "${MULTIARCH}")
  list(SORT wanted)
  list(SORT found)
  if(NOT found STREQUAL wanted)
    string(REPLACE ";" "\n  " found_text "${found}")
    string(REPLACE ";" "\n  " wanted_text "${wanted}")
    message(FATAL_ERROR "${what} holds:\n  ${found_text}\nexpected:\n  ${wanted_text}")
  endif()
endfunction()
