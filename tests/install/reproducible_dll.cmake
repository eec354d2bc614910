# cmake -DSOURCE=... -DTOOLCHAIN=... -DWORK=... -DREFERENCE=build-tree -P reproducible_dll.cmake
# Builds the DLL and its import libraries from scratch in two folders of
# different names and depths and fails unless both give the same DLL, debug
# file, mingw and MSVC import libraries byte for byte, and the DLL is the
# same as REFERENCE's (the windows tree of that toolchain).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)

file(REMOVE_RECURSE "${WORK}")
set(folders "${WORK}/a" "${WORK}/second/build-folder-with-a-longer-name")
foreach(folder IN LISTS folders)
  run("configure ${folder}" "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${folder}"
      "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" -DCMAKE_BUILD_TYPE=Release -DZENTOR_TESTS=OFF)
  run("build ${folder}" "${CMAKE_COMMAND}" --build "${folder}"
      --target ZentorAppInfo ZentorAppInfo_msvc_import_lib --parallel 4)
endforeach()

list(GET folders 0 first)
list(GET folders 1 second)
foreach(file bin/ZentorAppInfo.dll bin/ZentorAppInfo.dll.debug lib/libZentorAppInfo.dll.a
             lib/ZentorAppInfo.lib)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${first}/${file}" "${second}/${file}"
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${file} differs between ${first} and ${second}")
  endif()
  file(SHA256 "${first}/${file}" sum)
  message(STATUS "${file}: the same in both builds, sha256 ${sum}")
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${first}/bin/ZentorAppInfo.dll"
                "${REFERENCE}/bin/ZentorAppInfo.dll" RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "ZentorAppInfo.dll differs between ${first} and ${REFERENCE}")
endif()
message(STATUS "ZentorAppInfo.dll: the same as in ${REFERENCE}")
