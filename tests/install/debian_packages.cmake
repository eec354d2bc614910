# cmake -DCPACK=... -DDPKG_DEB=... -DPKG_CONFIG=... -DGZIP=... -DBUILD=... -DWORK=...
#       -DROOT=... -DKTQ_ROOT=... -DREADME=... -DEXPECTED=dir -DVERSION=... -DSOVERSION=...
#       -DMULTIARCH=... -P debian_packages.cmake
# Makes the Debian packages of the release build BUILD with cpack, fails
# unless each holds exactly the entries of EXPECTED/<package>.txt (mode,
# owner, path) and has the control fields and files Debian expects, and then
# unpacks the library and development packages into ROOT for the consumers
# (and ktq's into KTQ_ROOT, whose README part its help names).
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

# ktq suggests the clients of collect's two stores.
run("dpkg-deb -f" "${DPKG_DEB}" -f "${WORK}/ktq_${VERSION}_amd64.deb" Suggests)
if(NOT run_output STREQUAL "sqlite3, postgresql-client\n")
  message(FATAL_ERROR "ktq: unexpected Suggests: ${run_output}")
endif()

# The library package tells dpkg its soname (shlibs), and a package built
# against it then asks for this version or a later one; ldconfig runs by
# libc's trigger, and no maintainer script of its own calls it.
set(library_deb "${WORK}/${library}_${VERSION}_amd64.deb")
run("dpkg-deb -I shlibs" "${DPKG_DEB}" -I "${library_deb}" shlibs)
if(NOT run_output STREQUAL "libzentor-appinfo ${SOVERSION} ${library} (>= ${VERSION})\n")
  message(FATAL_ERROR "${library}: unexpected shlibs:\n${run_output}")
endif()
run("dpkg-deb -I triggers" "${DPKG_DEB}" -I "${library_deb}" triggers)
if(NOT run_output STREQUAL "activate-noawait ldconfig\n")
  message(FATAL_ERROR "${library}: unexpected triggers:\n${run_output}")
endif()
run("dpkg-deb -I" "${DPKG_DEB}" -I "${library_deb}")
if(run_output MATCHES "(preinst|postinst|prerm|postrm)")
  message(FATAL_ERROR "${library}: has the maintainer script ${CMAKE_MATCH_1}:\n${run_output}")
endif()
# The library's own Depends (found by dpkg-shlibdeps when cpack runs) name
# the C library it was built against.
run("dpkg-deb -f" "${DPKG_DEB}" -f "${library_deb}" Depends)
if(NOT run_output MATCHES "^libc6 \\(>= [0-9.]+\\)")
  message(FATAL_ERROR "${library}: unexpected Depends: ${run_output}")
endif()

foreach(package "${library}" libzentor-appinfo-dev)
  run("dpkg-deb -x" "${DPKG_DEB}" -x "${WORK}/${package}_${VERSION}_amd64.deb" "${ROOT}")
endforeach()

# The pkg-config file in the multiarch folder names /usr itself, so that
# its flags are the system's: -I/usr/include, -L/usr/lib/<multiarch>.
set(pc_dir "${ROOT}/usr/lib/${MULTIARCH}/pkgconfig")
foreach(query "--variable=prefix;/usr" "--cflags;-I/usr/include"
              "--libs;-L/usr/lib/${MULTIARCH} -lzentor-appinfo")
  list(GET query 0 option)
  list(GET query 1 wanted)
  run("pkg-config ${option}" "${CMAKE_COMMAND}" -E env "PKG_CONFIG_LIBDIR=${pc_dir}"
      PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
      "${PKG_CONFIG}" ${option} zentor-appinfo)
  string(STRIP "${run_output}" found)
  if(NOT found STREQUAL wanted)
    message(FATAL_ERROR "pkg-config ${option} zentor-appinfo gives '${found}', not '${wanted}'")
  endif()
endforeach()

# ktq's help names the README part it ships, and that part is the README's
# ktq section, the database's schema with it, and nothing after it.
file(REMOVE_RECURSE "${KTQ_ROOT}")
run("dpkg-deb -x" "${DPKG_DEB}" -x "${WORK}/ktq_${VERSION}_amd64.deb" "${KTQ_ROOT}")
run("ktq collect --help" "${BUILD}/tools/ktq/ktq" collect --help)
if(NOT run_output MATCHES "(/usr/share/doc/ktq/[^ ),]+)")
  message(FATAL_ERROR "ktq collect --help names no document of the package:\n${run_output}")
endif()
set(doc "${CMAKE_MATCH_1}")
if(NOT EXISTS "${KTQ_ROOT}${doc}")
  message(FATAL_ERROR "ktq collect --help names ${doc}, which the ktq package does not hold")
endif()
run("gzip -dc" "${GZIP}" -dc "${KTQ_ROOT}${doc}")
set(doc_text "${run_output}")
file(READ "${README}" readme)
string(FIND "${readme}" "${doc_text}" at)
if(NOT doc_text MATCHES "^## ktq\n" OR NOT doc_text MATCHES "\n### The database\n"
   OR doc_text MATCHES "\n## " OR at LESS 0)
  message(FATAL_ERROR "${doc} is not the README's ktq section:\n${doc_text}")
endif()
message(STATUS "ktq collect --help names ${doc}, the README's ktq section")
