# cmake -DBUILD=... -DPREFIX=... -DEXPECTED=list.txt -DVERSION=... -DSOVERSION=...
#       [-DMULTIARCH=...] -P install_tree.cmake
# Installs BUILD into the empty folder PREFIX and fails unless the tree holds
# exactly the files of EXPECTED ("path" or "path -> link target"; @VERSION@
# and @SOVERSION@ stand for the project's version and the library's soname
# number, @MULTIARCH@ for the machine's multiarch name).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)
file(REMOVE_RECURSE "${PREFIX}")
run("cmake --install ${BUILD}" "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}")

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
expect_listing("${PREFIX}" "${found}" "${EXPECTED}")
list(LENGTH found count)
message(STATUS "${PREFIX}: the ${count} expected files")
