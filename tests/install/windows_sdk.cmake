# cmake -DSOURCE=... -DWORK=... -DVERSION=... -DUNZIP=... -DSHA256SUM=...
#       -DWINDOWS_BUILD=... -DWINDOWS32_BUILD=... -DEXPECTED=expected/windows-sdk.txt
#       -DMINGW_CC=... -DMINGW32_CC=... -DLLD_LINK=... -DKTQ=... -DWINE_RUN=... -DWINE_PREFIX=...
#       -DCONSUMER_SOURCE=... -P windows_sdk.cmake
# make windows-sdk's archive (tools/windows-sdk.sh), made twice from the
# same builds under another time zone and umask, is the same byte for
# byte; it holds the expected entries in the expected order, all of one
# date, with SHA256SUMS matching them, the builds' DLLs, the README's
# Windows part and the packages' licence text. Unpacked alone, it is
# enough to build a C caller of each width with lld-link against its .lib
# and with mingw against its .dll.a, which then write records under Wine.
cmake_minimum_required(VERSION 3.25)

set(RUN_DIRECTORY "${WORK}")
include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/windows_caller.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(name "ZentorAppInfo-${VERSION}-windows.zip")

# --- twice, the same bytes ---------------------------------------------------
run("windows-sdk" "${SOURCE}/tools/windows-sdk.sh" "${WORK}/first" "${WINDOWS_BUILD}"
    "${WINDOWS32_BUILD}")
string(STRIP "${run_output}" archive)
if(NOT archive STREQUAL "${WORK}/first/${name}")
  message(FATAL_ERROR "the archive is ${archive}, not ${WORK}/first/${name}")
endif()
run("windows-sdk again" bash -c "umask 077 && TZ=Pacific/Auckland exec \"$0\" \"$@\""
    "${SOURCE}/tools/windows-sdk.sh" "${WORK}/second" "${WINDOWS_BUILD}" "${WINDOWS32_BUILD}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${archive}" "${WORK}/second/${name}"
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "two archives of the same builds differ")
endif()
file(SHA256 "${archive}" archive_sum)
message(STATUS "${name}: the same twice, sha256 ${archive_sum}")

# --- entries, order, one date ------------------------------------------------
run("list" "${UNZIP}" -Z1 "${archive}")
string(STRIP "${run_output}" listing)
string(REPLACE "\n" ";" listing "${listing}")
file(STRINGS "${EXPECTED}" wanted)
if(NOT listing STREQUAL wanted)
  message(FATAL_ERROR "the archive holds, in this order:\n${listing}\nexpected:\n${wanted}")
endif()
# zipinfo -T: the date and time of each entry as yyyymmdd.hhmmss. With no
# SOURCE_DATE_EPOCH every entry has the date of the changelog's newest entry
# (in UTC; zip keeps even seconds).
run("dates" "${UNZIP}" -Z -T "${archive}")
string(REGEX MATCHALL " [0-9]+\\.[0-9][0-9][0-9][0-9][0-9][0-9] " dates "${run_output}")
list(LENGTH dates entry_dates)
list(REMOVE_DUPLICATES dates)
file(STRINGS "${SOURCE}/cmake/debian/changelog" signoff REGEX "^ -- " LIMIT_COUNT 1)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(NOT signoff MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) \\+0000$")
  message(FATAL_ERROR "no UTC date in the changelog's line: ${signoff}")
endif()
list(FIND months "${CMAKE_MATCH_2}" month)
math(EXPR month "${month} + 1")
math(EXPR second "${CMAKE_MATCH_6} / 2 * 2")
set(day "${CMAKE_MATCH_1}")
foreach(part month second day)
  string(LENGTH "${${part}}" part_length)
  if(part_length EQUAL 1)
    set(${part} "0${${part}}")
  endif()
endforeach()
set(changelog_date
    " ${CMAKE_MATCH_3}${month}${day}.${CMAKE_MATCH_4}${CMAKE_MATCH_5}${second} ")
list(LENGTH wanted wanted_count)
if(NOT entry_dates EQUAL wanted_count OR NOT dates STREQUAL changelog_date)
  message(FATAL_ERROR "the ${entry_dates} entries have the dates '${dates}', not all "
                      "'${changelog_date}'")
endif()

# --- what it holds -----------------------------------------------------------
set(unpacked "${WORK}/unpacked")
run("unzip" "${UNZIP}" -q "${archive}" -d "${unpacked}")
set(RUN_DIRECTORY "${unpacked}")
run("sha256sum -c" "${SHA256SUM}" -c --strict SHA256SUMS)
set(RUN_DIRECTORY "${WORK}")
file(STRINGS "${unpacked}/SHA256SUMS" sums)
set(summed)
foreach(line IN LISTS sums)
  string(REGEX REPLACE "^[0-9a-f]+  " "" entry "${line}")
  list(APPEND summed "${entry}")
endforeach()
set(others "${wanted}")
list(REMOVE_ITEM others SHA256SUMS)
if(NOT summed STREQUAL others)
  message(FATAL_ERROR "SHA256SUMS lists ${summed}, not every other entry (${others})")
endif()
foreach(row "x64 ${WINDOWS_BUILD}" "x86 ${WINDOWS32_BUILD}")
  string(REPLACE " " ";" row "${row}")
  list(GET row 0 width)
  list(GET row 1 build)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${unpacked}/${width}/ZentorAppInfo.dll"
                  "${build}/bin/ZentorAppInfo.dll" RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${width}/ZentorAppInfo.dll is not ${build}'s DLL")
  endif()
endforeach()

# The text files in Windows line ends: the README from its "### Windows"
# heading to "## Calling from other languages", and the copyright file.
file(READ "${SOURCE}/README.md" readme)
string(FIND "${readme}" "\n### Windows\n" from)
string(FIND "${readme}" "\n## Calling from other languages\n" to)
if(from LESS 0 OR to LESS from)
  message(FATAL_ERROR "README.md has no Windows part before its other languages")
endif()
math(EXPR from "${from} + 1")
math(EXPR length "${to} + 1 - ${from}")
string(SUBSTRING "${readme}" ${from} ${length} windows_part)
file(READ "${SOURCE}/cmake/debian/copyright" copyright)
foreach(pair "README-windows.txt;windows_part" "LICENSE.txt;copyright")
  list(GET pair 0 entry)
  list(GET pair 1 variable)
  # In hex: a plain file(READ) drops the carriage returns.
  file(READ "${unpacked}/${entry}" text_hex HEX)
  string(REPLACE "\n" "\r\n" wanted_text "${${variable}}")
  string(HEX "${wanted_text}" wanted_hex)
  if(NOT text_hex STREQUAL wanted_hex)
    file(READ "${unpacked}/${entry}" text)
    message(FATAL_ERROR "${entry} is not the text expected, in Windows line ends:\n${text}")
  endif()
endforeach()
if(NOT windows_part MATCHES "signtool verify /pa" OR NOT windows_part MATCHES "osslsigncode verify")
  message(FATAL_ERROR "README-windows.txt does not say how to verify the signatures")
endif()

# --- the archive alone is enough for a caller of each width ------------------
set(widths "x64 ${MINGW_CC}" "x86 ${MINGW32_CC}")
foreach(row IN LISTS widths)
  string(REPLACE " " ";" row "${row}")
  list(GET row 0 width)
  list(GET row 1 cc)
  windows_caller("sdk-${width}-lld-link" lld-link "${cc}" "${width}" "${unpacked}/include"
                 "${unpacked}/${width}/ZentorAppInfo.lib" "${unpacked}/${width}/ZentorAppInfo.dll"
                 "${WORK}/callers/${width}-lld-link")
  windows_caller("sdk-${width}-mingw" mingw "${cc}" "${width}" "${unpacked}/include"
                 "${unpacked}/${width}/libZentorAppInfo.dll.a" "${unpacked}/${width}/ZentorAppInfo.dll"
                 "${WORK}/callers/${width}-mingw")
endforeach()
