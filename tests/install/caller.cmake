# One row of the caller table: an example of examples/ run as its users run it.
#   cmake -DCALLER=nsis|python|csharp -DEXAMPLE=file -DFENCE=language -DREADME=README.md
#         -DWORK=... -DPREFIX=installed-tree -DKTQ=...
#         [-DMAKENSIS=... -DNSIS_TARGET=amd64-unicode|x86-unicode -DWINE_RUN=... -DWINE_PREFIX=...]
#         [-DPYTHON=...] [-DMCS=... -DMONO=...] -P caller.cmake
# The README shows the example as it is, in a block of its FENCE language.
# The example is built as the README says (makensis, mcs) and run: an
# installer silently under Wine with PREFIX's DLL of its width, a Python or
# C# program on the port against PREFIX's libzentor-appinfo.so.3. Then every
# record the example names must be there under that name, check out with
# ktq inspect and hold the example's survey text; on the port, where the
# machine is new, the data folder must hold nothing else.
cmake_minimum_required(VERSION 3.25)
set(guid "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}")

set(RUN_DIRECTORY "${WORK}")
include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# --- the README shows the file as it is -------------------------------------
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
string(FIND "${readme}" "```${FENCE}\n${example}```\n" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md has no ```${FENCE} block that holds ${EXAMPLE} as it is")
endif()

# The records the example writes, record=survey text, as it passes them.
if(CALLER STREQUAL "nsis")
  set(expected "setup.KTQ=Grüße from NSIS ✓" "setup-ansi.KTQ=from NSIS")
elseif(CALLER STREQUAL "python")
  set(expected "setup.KTQ=Grüße from Python ✓")
elseif(CALLER STREQUAL "csharp")
  set(expected "setup.KTQ=Grüße from C# ✓")
else()
  message(FATAL_ERROR "unknown CALLER ${CALLER}")
endif()
set(names)
foreach(entry IN LISTS expected)
  string(REGEX REPLACE "=.*" "" name "${entry}")
  list(APPEND names "${name}")
endforeach()

# --- build and run it ----------------------------------------------------------
get_filename_component(example_name "${EXAMPLE}" NAME)
file(COPY "${EXAMPLE}" DESTINATION "${WORK}")
if(CALLER STREQUAL "nsis")
  # The installer, as the script's own lines say to build it.
  run("makensis" "${MAKENSIS}" -WX -INPUTCHARSET UTF8 "-XTarget ${NSIS_TARGET}"
      "-DZENTOR_DLL=${PREFIX}/bin/ZentorAppInfo.dll" "${example_name}")
  set(records "${WINE_PREFIX}/drive_c/ProgramData/KestrinZentor")
  foreach(name IN LISTS names)
    file(REMOVE "${records}/${name}")
  endforeach()
  # In the 64-bit view, where the DLL of either width reads it.
  run("settings" "${WINE_RUN}" "${WINE_PREFIX}" reg add "HKLM\\Software\\Kestrin\\Zentor"
      /v guid /t REG_SZ /d "${guid}" /f /reg:64)
  run("installer" "${WINE_RUN}" "${WINE_PREFIX}" "${WORK}/zentor-example.exe" /S)
else()
  set(root "${WORK}/root")
  set(records "${root}/var/lib/KestrinZentor")
  file(MAKE_DIRECTORY "${root}/var/lib")
  run("settings" "${CMAKE_COMMAND}" -E env "ZENTOR_ROOT=${root}" "${KTQ}" settings set InstallDate now)
  run("settings" "${CMAKE_COMMAND}" -E env "ZENTOR_ROOT=${root}" "${KTQ}" settings set guid "${guid}")
  set(environment "ZENTOR_ROOT=${root}" "LD_LIBRARY_PATH=${PREFIX}/lib")
  if(CALLER STREQUAL "python")
    run("python" "${CMAKE_COMMAND}" -E env ${environment} "${PYTHON}" "${example_name}")
  else()
    # As the README says: mcs FILE.cs && mono FILE.exe
    string(REGEX REPLACE "\\.cs$" ".exe" program "${example_name}")
    run("mcs" "${MCS}" "${example_name}")
    run("mono" "${CMAKE_COMMAND}" -E env ${environment} "${MONO}" "${program}")
  endif()
  if(NOT run_output MATCHES "WriteAppInfoW: 1")
    message(FATAL_ERROR "the example did not report 1:\n${run_output}")
  endif()
  # A new machine: the example's records and nothing else, so that a name
  # read wrongly cannot hide beside the right one.
  file(GLOB found RELATIVE "${records}" "${records}/*")
  list(SORT found)
  set(wanted ${names})
  list(SORT wanted)
  if(NOT found STREQUAL wanted)
    message(FATAL_ERROR "the data folder holds '${found}', not '${wanted}'")
  endif()
endif()

# --- every record is the example's -----------------------------------------------
foreach(entry IN LISTS expected)
  string(FIND "${entry}" "=" split)
  string(SUBSTRING "${entry}" 0 ${split} record)
  math(EXPR split "${split} + 1")
  string(SUBSTRING "${entry}" ${split} -1 text)
  if(NOT EXISTS "${records}/${record}")
    message(FATAL_ERROR "the example left no ${records}/${record}")
  endif()
  run("ktq inspect" "${KTQ}" inspect --json "${records}/${record}")
  string(JSON ok GET "${run_output}" ok)
  string(JSON found_payload GET "${run_output}" payload)
  string(JSON found_id GET "${run_output}" id)
  if(NOT ok OR NOT found_payload STREQUAL text OR NOT found_id STREQUAL guid)
    message(FATAL_ERROR "${record}: expected payload '${text}' and id ${guid}:\n${run_output}")
  endif()
  message(STATUS "${record}: ok, payload '${found_payload}'")
endforeach()
