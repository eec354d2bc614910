# cmake -DCPACK=... -DDPKG_DEB=... -DBUILD=... -DWORK=... -DROOT=... -DEXPECTED=dir
#       -DVERSION=... -DSOVERSION=... -P debian_packages.cmake
# Makes the Debian packages of the release build BUILD with cpack, fails
# unless each holds exactly the entries of EXPECTED/<package>.txt (mode,
# owner, path) and depends on the library package where it must, and then
# unpacks the library and development packages into ROOT for the consumers.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)

file(REMOVE_RECURSE "${WORK}" "${ROOT}")
run("cpack" "${CPACK}" -G DEB --config "${BUILD}/CPackConfig.cmake" -B "${WORK}")

set(library libzentor-appinfo${SOVERSION})
set(packages "${library}" libzentor-appinfo-dev ktq)
file(GLOB debs RELATIVE "${WORK}" "${WORK}/*.deb")
list(SORT debs)
set(wanted_debs)
foreach(package IN LISTS packages)
  list(APPEND wanted_debs "${package}_${VERSION}_amd64.deb")
endforeach()
list(SORT wanted_debs)
if(NOT debs STREQUAL wanted_debs)
  message(FATAL_ERROR "cpack made ${debs}, expected ${wanted_debs}")
endif()

foreach(package IN LISTS packages)
  set(deb "${WORK}/${package}_${VERSION}_amd64.deb")
  run("dpkg-deb -c" "${DPKG_DEB}" -c "${deb}")
  string(REPLACE "\n" ";" lines "${run_output}")
  set(found)
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^([-dlrwxsStT]+) ([^ ]+) +[0-9]+ [0-9-]+ [0-9:]+ (.*)$")
      message(FATAL_ERROR "${package}: unexpected dpkg-deb -c line: ${line}")
    endif()
    list(APPEND found "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3}")
  endforeach()
  expect_listing("${package}" "${found}" "${EXPECTED}/${package}.txt")

  run("dpkg-deb -f" "${DPKG_DEB}" -f "${deb}" Package Depends)
  if(NOT run_output MATCHES "Package: ${package}\n")
    message(FATAL_ERROR "${deb} is not the package ${package}:\n${run_output}")
  endif()
  if(NOT package STREQUAL library)
    string(FIND "${run_output}" "${library} (= ${VERSION})" at)
    if(at LESS 0)
      message(FATAL_ERROR "${package} does not depend on ${library} (= ${VERSION}):\n${run_output}")
    endif()
  endif()
  list(LENGTH found count)
  message(STATUS "${package}: the ${count} expected entries")
endforeach()

# The library package tells dpkg its soname (shlibs) and runs ldconfig.
set(library_deb "${WORK}/${library}_${VERSION}_amd64.deb")
run("dpkg-deb -I shlibs" "${DPKG_DEB}" -I "${library_deb}" shlibs)
if(NOT run_output MATCHES "libzentor-appinfo ${SOVERSION} ${library} \\(= ${VERSION}\\)")
  message(FATAL_ERROR "${library}: unexpected shlibs:\n${run_output}")
endif()
run("dpkg-deb -I postinst" "${DPKG_DEB}" -I "${library_deb}" postinst)
if(NOT run_output MATCHES "\n[ \t]*ldconfig\n")
  message(FATAL_ERROR "${library}: postinst does not run ldconfig:\n${run_output}")
endif()

foreach(package "${library}" libzentor-appinfo-dev)
  run("dpkg-deb -x" "${DPKG_DEB}" -x "${WORK}/${package}_${VERSION}_amd64.deb" "${ROOT}")
endforeach()
