# Debian packages of the posix port (make package, or cpack in build/release):
#   libzentor-appinfo3     the library and the data folder /var/lib/KestrinZentor
#   libzentor-appinfo-dev  header, .so link, CMake package, pkg-config file
#   ktq                    the tool, its man page, the README's ktq part and the
#                          collector service (tools/collector/)
# Lintian checks them (the install test install.lintian).

# The data folder with the mode the library gives it when it creates the
# folder itself (0777): a program that is not root cannot create it under
# /var/lib, but can write records into it once the package has. Only the
# package holds it: a plain `cmake --install` leaves the machine's /var alone.
set(ZENTOR_DATA_FOLDER_STAGE ${PROJECT_BINARY_DIR}/package-data/KestrinZentor)
file(MAKE_DIRECTORY ${ZENTOR_DATA_FOLDER_STAGE})
install(DIRECTORY ${ZENTOR_DATA_FOLDER_STAGE}
  DESTINATION /var/lib
  DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_WRITE GROUP_EXECUTE
    WORLD_READ WORLD_WRITE WORLD_EXECUTE
  COMPONENT library
  EXCLUDE_FROM_ALL)

# Each package carries the copyright file and the compressed changelog that
# Debian's policy asks for in /usr/share/doc/<package> (changelog.gz, the
# name for a native package); gzip -n keeps no name or time, so the packages
# stay reproducible. ktq's also holds the README's ktq part, which its help
# names (README.md.gz: policy compresses documents above 4 kB).
find_program(ZENTOR_GZIP gzip REQUIRED)
set(ZENTOR_PACKAGE_DOC ${PROJECT_BINARY_DIR}/package-doc)
set(ZENTOR_CHANGELOG_GZ ${ZENTOR_PACKAGE_DOC}/changelog.gz)
set(ZENTOR_KTQ_README ${ZENTOR_PACKAGE_DOC}/README.md)
add_custom_command(OUTPUT ${ZENTOR_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZENTOR_PACKAGE_DOC}
  COMMAND ${ZENTOR_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${ZENTOR_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  VERBATIM)
add_custom_command(OUTPUT ${ZENTOR_KTQ_README}.gz
  COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DOUT=${ZENTOR_KTQ_README}
          -P ${PROJECT_SOURCE_DIR}/cmake/debian/ktq-readme.cmake
  COMMAND ${ZENTOR_GZIP} -9 -n -f ${ZENTOR_KTQ_README}
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/debian/ktq-readme.cmake
  VERBATIM)
add_custom_target(zentor_package_doc ALL DEPENDS ${ZENTOR_CHANGELOG_GZ} ${ZENTOR_KTQ_README}.gz)
foreach(component_package "library;libzentor-appinfo${PROJECT_VERSION_MAJOR}"
                          "development;libzentor-appinfo-dev" "ktq;ktq")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${ZENTOR_CHANGELOG_GZ}
    DESTINATION share/doc/${package}
    COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${ZENTOR_KTQ_README}.gz DESTINATION share/doc/ktq COMPONENT ktq EXCLUDE_FROM_ALL)

# The data folder's mode is on purpose (see above); the override says so to
# lintian.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/library.lintian-overrides
  DESTINATION share/lintian/overrides
  RENAME libzentor-appinfo${PROJECT_VERSION_MAJOR}
  COMPONENT library
  EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentor-appinfo)
set(CPACK_PACKAGE_VENDOR Kestrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrin Zentor developers <zentor@kestrin.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development ktq)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ktq's own library is in the package set, not on the build machine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/platform/posix)

set(ZENTOR_LIBRARY_PACKAGE libzentor-appinfo${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${ZENTOR_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# CPack writes ldconfig calls into the maintainer scripts of any package
# whose shared objects it examines (for its dpkg-shlibdeps run or its shlibs
# file). Debian wants the ldconfig trigger instead, so the library package
# is left unexamined: its Depends come from dpkg-shlibdeps when cpack runs
# (cmake/debian/cpack-project.cmake.in), and its shlibs and triggers files
# are written here. shlibs asks for this version or a later one of the same
# soname, not exactly this one.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
set(ZENTOR_LIBRARY_CONTROL ${PROJECT_BINARY_DIR}/package-control)
file(WRITE ${ZENTOR_LIBRARY_CONTROL}/shlibs
  "libzentor-appinfo ${PROJECT_VERSION_MAJOR} libzentor-appinfo${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
file(WRITE ${ZENTOR_LIBRARY_CONTROL}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${ZENTOR_LIBRARY_CONTROL}/shlibs ${ZENTOR_LIBRARY_CONTROL}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackProject.cmake
  INPUT ${PROJECT_SOURCE_DIR}/cmake/debian/cpack-project.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProject.cmake)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "ZentorAppInfo survey-record library\nWriteAppInfoW and WriteAppInfoA leave one survey record per call in\n/var/lib/KestrinZentor, which this package creates writable for every user.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzentor-appinfo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${ZENTOR_LIBRARY_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "ZentorAppInfo survey-record library: development files\nThe header zentor/appinfo.h, the CMake package ZentorAppInfo\n(ZentorAppInfo::ZentorAppInfo) and the pkg-config file zentor-appinfo.")

set(CPACK_DEBIAN_KTQ_PACKAGE_NAME ktq)
set(CPACK_DEBIAN_KTQ_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_KTQ_PACKAGE_DEPENDS "${ZENTOR_LIBRARY_PACKAGE} (= ${PROJECT_VERSION})")
# The clients of collect's two stores, for reading what it loaded.
set(CPACK_DEBIAN_KTQ_PACKAGE_SUGGESTS "sqlite3, postgresql-client")
# ktq-collect.service and its timer, settings, user and maintainer script.
include(${PROJECT_SOURCE_DIR}/tools/collector/ZentorCollector.cmake)
set(CPACK_DEBIAN_KTQ_DESCRIPTION
  "writes, checks, decodes, collects and reports ZentorAppInfo survey records\nktq writes records through the library, checks and deciphers record files,\nloads them into SQLite or PostgreSQL, writes an HTML report of what was\nloaded and edits the settings the library reads. ktq-collect.timer, which\nthe operator enables, collects and reports every hour as the user ktq.")

include(CPack)
