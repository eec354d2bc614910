# Debian packages of the posix port (make package, or cpack in build/release):
#   libzentor-appinfo3     the library and the data folder /var/lib/KestrinZentor
#   libzentor-appinfo-dev  header, .so link, CMake package, pkg-config file
#   ktq                    the tool and its man page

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
# Debian's policy asks for in /usr/share/doc/<package>; gzip -n keeps no
# name or time, so the packages stay reproducible.
find_program(ZENTOR_GZIP gzip REQUIRED)
set(ZENTOR_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/package-doc/changelog.Debian.gz)
add_custom_command(OUTPUT ${ZENTOR_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/package-doc
  COMMAND ${ZENTOR_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${ZENTOR_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  VERBATIM)
add_custom_target(zentor_package_doc ALL DEPENDS ${ZENTOR_CHANGELOG_GZ})
foreach(component_package "library;libzentor-appinfo${PROJECT_VERSION_MAJOR}"
                          "development;libzentor-appinfo-dev" "ktq;ktq")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${ZENTOR_CHANGELOG_GZ}
    DESTINATION share/doc/${package}
    COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()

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
# A shlibs file and the ldconfig trigger for the library package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# ktq's own library is in the package set, not on the build machine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/platform/posix)

set(ZENTOR_LIBRARY_PACKAGE libzentor-appinfo${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${ZENTOR_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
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
set(CPACK_DEBIAN_KTQ_DESCRIPTION
  "writes, checks, decodes, collects and reports ZentorAppInfo survey records\nktq writes records through the library, checks and deciphers record files,\nloads them into SQLite or PostgreSQL, writes an HTML report of what was\nloaded and edits the settings the library reads.")

include(CPack)
