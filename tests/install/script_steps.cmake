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

# Fails unless every RECORD=TEXT of the list `expected` names a record in
# `records` that ktq checks out with payload TEXT and ID `guid`. `who` names
# what was to leave them; KTQ is the ktq to check with.
function(expect_records who records guid expected)
  foreach(entry IN LISTS expected)
    string(FIND "${entry}" "=" split)
    string(SUBSTRING "${entry}" 0 ${split} record)
    math(EXPR split "${split} + 1")
    string(SUBSTRING "${entry}" ${split} -1 text)
    if(NOT EXISTS "${records}/${record}")
      message(FATAL_ERROR "${who} left no ${records}/${record}")
    endif()
    run("ktq inspect" "${KTQ}" inspect --json "${records}/${record}")
    string(JSON ok GET "${run_output}" ok)
    string(JSON found_payload GET "${run_output}" payload)
    string(JSON found_id GET "${run_output}" id)
    if(NOT ok OR NOT found_payload STREQUAL text OR NOT found_id STREQUAL guid)
      message(FATAL_ERROR "${record}: expected payload '${text}' and id ${guid}:\n${run_output}")
    endif()
    message(STATUS "${who}: ${record} ok, payload '${found_payload}'")
  endforeach()
endfunction()
