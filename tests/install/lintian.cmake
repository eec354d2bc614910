# cmake -DLINTIAN=... -DPACKAGES=dir -P lintian.cmake
# Runs lintian over the packages in PACKAGES and fails on any error or
# warning, on an override that silences nothing, and on an override without
# a comment that says why (lintian shows that comment above the tag).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)

file(GLOB debs "${PACKAGES}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "expected the 3 packages in ${PACKAGES}, found: ${debs}")
endif()
# The output is the judge: --show-overrides makes an overridden tag count
# for --fail-on, so lintian's status says only whether it ran.
execute_process(COMMAND "${LINTIAN}" --fail-on none --show-overrides ${debs}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message(STATUS "lintian (${status}):\n${output}")
string(REPLACE "\n" ";" lines "${output}")
set(problems)
set(previous "")
set(overrides 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^[EW]: " OR line MATCHES "unused-override")
    list(APPEND problems "${line}")
  elseif(line MATCHES "^O: ")
    math(EXPR overrides "${overrides} + 1")
    if(NOT previous MATCHES "^N: [^ ]")
      list(APPEND problems "no comment says why: ${line}")
    endif()
  endif()
  set(previous "${line}")
endforeach()
if(NOT status EQUAL 0 OR problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "lintian finds in the packages (status ${status}):\n  ${problems}\n${errors}")
endif()
message(STATUS "lintian: no error or warning in ${count} packages, ${overrides} override(s), each explained")
