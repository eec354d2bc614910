# cmake -DBUILD_DIR=... -DCONSUMER=... -DWORK=... -DTOOLCHAIN=... -DWINE_RUN=...
#       -DWINE_PREFIX=... -P install_consumer.cmake
# Installs the build into a scratch prefix, builds the consumer project
# against it with find_package and runs the consumer under Wine.
cmake_minimum_required(VERSION 3.25)
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(installed bin/ZentorAppInfo.dll lib/libZentorAppInfo.dll.a include/zentor/appinfo.h
                  lib/cmake/ZentorAppInfo/ZentorAppInfoConfig.cmake
                  lib/cmake/ZentorAppInfo/ZentorAppInfoConfigVersion.cmake)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

run("configure" "${CMAKE_COMMAND}" -S "${CONSUMER}" -B "${WORK}/build"
    "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_BUILD_TYPE=Release)
run("build" "${CMAKE_COMMAND}" --build "${WORK}/build")
file(COPY "${prefix}/bin/ZentorAppInfo.dll" DESTINATION "${WORK}/build")
run("consumer" "${WINE_RUN}" "${WINE_PREFIX}" "${WORK}/build/zentor_consumer.exe")
foreach(record installed-consumer.KTQ installed-consumer-ansi.KTQ)
  if(NOT EXISTS "${WINE_PREFIX}/drive_c/ProgramData/KestrinZentor/${record}")
    message(FATAL_ERROR "the consumer left no ${record}")
  endif()
endforeach()
