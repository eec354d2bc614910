# cmake -DBUILD=... -DPREFIX=... -DEXPECTED=list.txt -DVERSION=... -DSOVERSION=... -P install_tree.cmake
# Installs BUILD into the empty folder PREFIX and fails unless the tree holds
# exactly the files of EXPECTED ("path" or "path -> link target"; @VERSION@
# and @SOVERSION@ stand for the project's version and the library's soname
# number).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD} failed (${status}):\n${out}\n${err}")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
set(found)
foreach(file IN LISTS files)
  if(IS_SYMLINK "${PREFIX}/${file}")
    file(READ_SYMLINK "${PREFIX}/${file}" target)
    list(APPEND found "${file} -> ${target}")
  else()
    list(APPEND found "${file}")
  endif()
endforeach()
list(SORT found)

file(STRINGS "${EXPECTED}" wanted)
list(TRANSFORM wanted REPLACE "@VERSION@" "${VERSION}")
list(TRANSFORM wanted REPLACE "@SOVERSION@" "${SOVERSION}")
list(SORT wanted)
if(NOT found STREQUAL wanted)
  string(REPLACE ";" "\n  " found_text "${found}")
  string(REPLACE ";" "\n  " wanted_text "${wanted}")
  message(FATAL_ERROR "${PREFIX} holds:\n  ${found_text}\nexpected:\n  ${wanted_text}")
endif()
list(LENGTH found count)
message(STATUS "${PREFIX}: the ${count} expected files")
