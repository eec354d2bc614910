# cmake -DSOURCE=... -DTOOLCHAIN=... -DWORK=... -DREFERENCE=bin-folder -P reproducible_dll.cmake
# Builds the DLL from scratch in two folders of different names and depths
# and fails unless both DLLs, both debug files and the DLL in REFERENCE (the
# windows tree's own) are byte for byte the same.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)

file(REMOVE_RECURSE "${WORK}")
set(folders "${WORK}/a" "${WORK}/second/build-folder-with-a-longer-name")
foreach(folder IN LISTS folders)
  run("configure ${folder}" "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${folder}"
      "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" -DCMAKE_BUILD_TYPE=Release -DZENTOR_TESTS=OFF)
  run("build ${folder}" "${CMAKE_COMMAND}" --build "${folder}" --target ZentorAppInfo --parallel 4)
endforeach()

list(GET folders 0 first)
list(GET folders 1 second)
foreach(file ZentorAppInfo.dll ZentorAppInfo.dll.debug)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${first}/bin/${file}" "${second}/bin/${file}"
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${file} differs between ${first} and ${second}")
  endif()
  file(SHA256 "${first}/bin/${file}" sum)
  message(STATUS "${file}: the same in both builds, sha256 ${sum}")
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${first}/bin/ZentorAppInfo.dll"
                "${REFERENCE}/ZentorAppInfo.dll" RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "ZentorAppInfo.dll differs between ${first} and ${REFERENCE}")
endif()
message(STATUS "ZentorAppInfo.dll: the same as in ${REFERENCE}")
