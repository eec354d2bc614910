# One row of the consumer table:
#   cmake -DPLATFORM=linux|windows|windows32 -DMETHOD=find_package|pkg-config|lld-link
#         -DLANGUAGE=C|CXX -DNAME=... -DPREFIX=... [-DOTHER_PREFIX=...] -DMULTIARCH=...
#         -DWORK=... -DSOURCE=...
#         -DKTQ=... [-DMACHINE_ROOT=...] [-DCC=... -DCXX=...] [-DTOOLCHAIN=... -DWINE_RUN=...
#         -DWINE_PREFIX=... -DMINGW_CC=... -DLLD_LINK=... -DLLD_MACHINE=x64|x86] -P consumer.cmake
# Builds the consumer against the copy installed (or unpacked) in PREFIX,
# runs it (Windows programs under Wine), and has ktq inspect every record it
# left: each must check out and hold the consumer's text and the guid.
# With OTHER_PREFIX (the other width's Windows tree) find_package searches
# that tree first, then PREFIX: it must look at the other tree's package and
# turn it down, and take PREFIX's.
# The Linux library, its pkg-config file and CMake package are in PREFIX's
# multiarch folder, lib/MULTIARCH.
# With MACHINE_ROOT (the unpacked Debian packages) the Linux consumer runs
# there, as the user nobody when this runs as root: it can write only
# because the library package made the data folder writable for everyone.
cmake_minimum_required(VERSION 3.25)
set(guid "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}")

set(RUN_DIRECTORY "${WORK}")
include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
if(LANGUAGE STREQUAL "C")
  set(source "${SOURCE}/consumer.c")
  set(compiler "${CC}")
  set(payload "Grüße from C ✓")
  set(ansi_payload "from C")
else()
  set(source "${SOURCE}/consumer.cpp")
  set(compiler "${CXX}")
  set(payload "Grüße from C++ ✓")
  set(ansi_payload "from C++")
endif()
if(METHOD STREQUAL "lld-link")
  set(payload "Grüße from lld-link ✓")
endif()
set(program "${WORK}/build/zentor_consumer")
if(PLATFORM MATCHES "^windows")
  string(APPEND program ".exe")
endif()

# --- build against PREFIX only ----------------------------------------------
if(METHOD STREQUAL "find_package")
  # The search path as a list in an initial cache file: a list would not
  # pass through run() as one command-line argument.
  set(prefix_path "${PREFIX}")
  if(OTHER_PREFIX)
    set(prefix_path "${OTHER_PREFIX};${PREFIX}")
  endif()
  file(WRITE "${WORK}/prefix-path.cmake"
       "set(CMAKE_PREFIX_PATH \"${prefix_path}\" CACHE PATH \"\")\n")
  set(configure "${CMAKE_COMMAND}" -C "${WORK}/prefix-path.cmake" -S "${SOURCE}" -B "${WORK}/build"
      "-DZENTOR_CONSUMER_LANGUAGE=${LANGUAGE}" "-DZENTOR_CONSUMER_NAME=${NAME}"
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_BUILD_TYPE=Release)
  if(PLATFORM MATCHES "^windows")
    list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
  endif()
  run("configure" ${configure})
  if(NOT run_output MATCHES "ZentorAppInfo_DIR: ([^\n]*)")
    message(FATAL_ERROR "the consumer did not say where it found the package:\n${run_output}")
  endif()
  string(FIND "${CMAKE_MATCH_1}" "${PREFIX}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "package found in ${CMAKE_MATCH_1}, not under ${PREFIX}")
  endif()
  if(OTHER_PREFIX)
    # The other width's package came first and was refused for its width:
    # write_basic_package_version_file marks it "(64bit)" or "(32bit)".
    if(NOT run_output MATCHES "ZentorAppInfo considered: ([^;\n]*)[^\n]*\n[^\n]*ZentorAppInfo versions: ([^;\n]*)")
      message(FATAL_ERROR "the consumer did not list the packages it considered:\n${run_output}")
    endif()
    set(first_config "${CMAKE_MATCH_1}")
    set(first_version "${CMAKE_MATCH_2}")
    string(FIND "${first_config}" "${OTHER_PREFIX}/" at)
    if(NOT at EQUAL 0 OR NOT first_version MATCHES " \\((32|64)bit\\)$")
      message(FATAL_ERROR "the first package considered is ${first_config} (version "
                          "${first_version}), not the other width's in ${OTHER_PREFIX}")
    endif()
    message(STATUS "refused ${first_config} (${first_version}), took ${PREFIX}'s")
  endif()
  run("build" "${CMAKE_COMMAND}" --build "${WORK}/build")
elseif(METHOD STREQUAL "pkg-config")
  # PKG_CONFIG_LIBDIR replaces the default search path: only PREFIX's file.
  # The packages' file names /usr: unpacked in MACHINE_ROOT, it is read as a
  # cross build reads a target's root, with that root as the sysroot.
  set(pkg_config_env "PKG_CONFIG_LIBDIR=${PREFIX}/lib/${MULTIARCH}/pkgconfig")
  if(MACHINE_ROOT)
    list(APPEND pkg_config_env "PKG_CONFIG_SYSROOT_DIR=${MACHINE_ROOT}")
  endif()
  run("pkg-config" "${CMAKE_COMMAND}" -E env ${pkg_config_env}
      pkg-config --cflags --libs "zentor-appinfo >= 3.2")
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  file(MAKE_DIRECTORY "${WORK}/build")
  run("compile" "${compiler}" "-DZENTOR_CONSUMER_NAME=\"${NAME}\"" "${source}" ${flags}
      -o "${program}")
elseif(METHOD STREQUAL "lld-link")
  # A COFF object and MSVC's linker command line: the .lib, no C runtime.
  # On x86 the object (from gcc) carries no safe-exception-handler table,
  # which lld-link asks of every object there unless told /safeseh:no.
  file(MAKE_DIRECTORY "${WORK}/build")
  run("compile" "${MINGW_CC}" -O2 -fno-asynchronous-unwind-tables "-I${PREFIX}/include"
      "-DZENTOR_CONSUMER_NAME=\"${NAME}\"" -c "${SOURCE}/msvc_entry.c" -o "${WORK}/entry.obj")
  set(machine "/machine:${LLD_MACHINE}")
  if(LLD_MACHINE STREQUAL "x86")
    list(APPEND machine /safeseh:no)
  endif()
  run("lld-link" "${LLD_LINK}" ${machine} /entry:zentor_entry /subsystem:console /nodefaultlib
      "${WORK}/entry.obj" "${PREFIX}/lib/ZentorAppInfo.lib" "/out:${program}")
else()
  message(FATAL_ERROR "unknown METHOD ${METHOD}")
endif()

# --- run it ------------------------------------------------------------------
if(PLATFORM STREQUAL "linux")
  set(user)
  set(scratch)
  set(library_dir "${PREFIX}/lib/${MULTIARCH}")
  if(MACHINE_ROOT)
    set(root "${MACHINE_ROOT}")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid EQUAL 0)
      # A copy under /tmp, so that nobody reaches it wherever the build is.
      execute_process(COMMAND mktemp -d /tmp/zentor-consumer.XXXXXX
                      OUTPUT_VARIABLE scratch OUTPUT_STRIP_TRAILING_WHITESPACE)
      file(CHMOD "${scratch}" DIRECTORY_PERMISSIONS
           OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      run("copy" cp -a "${MACHINE_ROOT}" "${scratch}/root")
      file(COPY "${program}" DESTINATION "${scratch}")
      get_filename_component(program_name "${program}" NAME)
      set(program "${scratch}/${program_name}")
      set(root "${scratch}/root")
      set(library_dir "${root}/usr/lib/${MULTIARCH}")
      set(user setpriv --reuid=65534 --regid=65534 --clear-groups)
    endif()
  else()
    set(root "${WORK}/root")
  endif()
  set(records "${root}/var/lib/KestrinZentor")
  file(REMOVE "${records}/${NAME}.KTQ" "${records}/${NAME}-ansi.KTQ")
  run("settings" "${CMAKE_COMMAND}" -E env "ZENTOR_ROOT=${root}" "${KTQ}" settings set InstallDate now)
  run("settings" "${CMAKE_COMMAND}" -E env "ZENTOR_ROOT=${root}" "${KTQ}" settings set guid "${guid}")
  run("consumer" ${user} "${CMAKE_COMMAND}" -E env "ZENTOR_ROOT=${root}"
      "LD_LIBRARY_PATH=${library_dir}" "${program}")
else()
  # No InstallDate in the prefix: no time window, the gate lets the call pass.
  set(records "${WINE_PREFIX}/drive_c/ProgramData/KestrinZentor")
  file(REMOVE "${records}/${NAME}.KTQ" "${records}/${NAME}-ansi.KTQ")
  file(COPY "${PREFIX}/bin/ZentorAppInfo.dll" DESTINATION "${WORK}/build")
  # In the 64-bit view, where the DLL of either width reads it.
  run("settings" "${WINE_RUN}" "${WINE_PREFIX}" reg add "HKLM\\Software\\Kestrin\\Zentor"
      /v guid /t REG_SZ /d "${guid}" /f /reg:64)
  run("consumer" "${WINE_RUN}" "${WINE_PREFIX}" "${program}")
endif()

# --- every record checks out -------------------------------------------------
set(expected "${NAME}.KTQ=${payload}")
if(NOT METHOD STREQUAL "lld-link")
  list(APPEND expected "${NAME}-ansi.KTQ=${ansi_payload}")
endif()
expect_records("the consumer" "${records}" "${guid}" "${expected}")
if(scratch)
  file(REMOVE_RECURSE "${scratch}")
endif()
