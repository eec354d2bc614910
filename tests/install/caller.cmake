# One row of the caller table: an example of examples/ run as its users run it.
#   cmake -DCALLER=nsis|python|csharp -DEXAMPLE=file -DFENCE=language -DREADME=README.md
#         -DWORK=... -DPREFIX=installed-tree -DMULTIARCH=x86_64-linux-gnu -DKTQ=...
#         [-DMAKENSIS=... -DNSIS_TARGET=amd64-unicode|x86-unicode -DWINE_RUN=... -DWINE_PREFIX=...]
#         [-DPYTHON=...] [-DMCS=... -DMONO=...] -P caller.cmake
# The README shows the example as it is, in a block of its FENCE language.
# The example is built as the README says (makensis, mcs) and run: an
# installer silently under Wine with PREFIX's DLL of its width, a Python or
# C# program on the port against PREFIX's libzentor-appinfo.so.3. Then every
# record the example names must be there under that name, check out with
# ktq inspect and hold the example's survey text; on the port, where the
# machine is new, the data folder must hold nothing else. On the port the
# example is also run with the mistake the README warns of, which must leave
# a record that checks out under another name.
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

# Runs SOURCE (a file in WORK) on a new port machine under ROOT as the
# README says, requires it to report 1 and leaves the names of the records
# it wrote in port_records.
function(run_on_port source root)
  set(records "${root}/var/lib/KestrinZentor")
  file(MAKE_DIRECTORY "${root}/var/lib")
  run("settings" "${CMAKE_COMMAND}" -E env "ZENTOR_ROOT=${root}" "${KTQ}" settings set InstallDate now)
  run("settings" "${CMAKE_COMMAND}" -E env "ZENTOR_ROOT=${root}" "${KTQ}" settings set guid "${guid}")
  set(environment "ZENTOR_ROOT=${root}" "LD_LIBRARY_PATH=${PREFIX}/lib/${MULTIARCH}")
  if(CALLER STREQUAL "python")
    run("python" "${CMAKE_COMMAND}" -E env ${environment} "${PYTHON}" "${source}")
  else()
    # As the README says: mcs FILE.cs && mono FILE.exe
    string(REGEX REPLACE "\\.cs$" ".exe" program "${source}")
    run("mcs" "${MCS}" "${source}")
    run("mono" "${CMAKE_COMMAND}" -E env ${environment} "${MONO}" "${program}")
  endif()
  if(NOT run_output MATCHES "WriteAppInfoW: 1")
    message(FATAL_ERROR "${source} did not report 1:\n${run_output}")
  endif()
  file(GLOB found RELATIVE "${records}" "${records}/*")
  list(SORT found)
  set(port_records "${found}" PARENT_SCOPE)
endfunction()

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
  run_on_port("${example_name}" "${WORK}/root")
  set(records "${WORK}/root/var/lib/KestrinZentor")
  # A new machine: the example's records and nothing else, so that a name
  # read wrongly cannot hide beside the right one.
  set(wanted ${names})
  list(SORT wanted)
  if(NOT port_records STREQUAL wanted)
    message(FATAL_ERROR "the data folder holds '${port_records}', not '${wanted}'")
  endif()
endif()

# --- every record is the example's -----------------------------------------------
expect_records("the example" "${records}" "${guid}" "${expected}")

# --- the mistake the README warns of -------------------------------------------
# The example with the first choice it avoids (c_wchar_p on the port,
# CharSet.Auto) still reports 1 and leaves a record that checks out, but
# under another name and with another text: the checks above tell them apart.
if(CALLER STREQUAL "python" OR CALLER STREQUAL "csharp")
  if(CALLER STREQUAL "python")
    set(mistake "zentor_appinfo_wchar.py")
    set(replacements "    _wide = ctypes.c_char_p" "    _wide = ctypes.c_wchar_p"
        "        return text.encode(\"utf-16-le\") + b\"\\0\\0\"" "        return text")
  else()
    set(mistake "WriteRecordAuto.cs")
    set(replacements
        "\"libzentor-appinfo.so.3\", EntryPoint = \"WriteAppInfoW\", CharSet = CharSet.Unicode"
        "\"libzentor-appinfo.so.3\", EntryPoint = \"WriteAppInfoW\", CharSet = CharSet.Auto")
  endif()
  set(source "${example}")
  while(replacements)
    list(POP_FRONT replacements from to)
    string(FIND "${source}" "${from}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${example_name} no longer holds '${from}'")
    endif()
    string(REPLACE "${from}" "${to}" source "${source}")
  endwhile()
  file(WRITE "${WORK}/${mistake}" "${source}")
  run_on_port("${mistake}" "${WORK}/mistake-root")
  list(LENGTH port_records count)
  list(GET expected 0 entry)
  string(REGEX REPLACE "^[^=]*=" "" text "${entry}")
  if(NOT count EQUAL 1 OR port_records STREQUAL "setup.KTQ")
    message(FATAL_ERROR "${mistake} left '${port_records}', not one record of another name")
  endif()
  run("ktq inspect" "${KTQ}" inspect --json "${WORK}/mistake-root/var/lib/KestrinZentor/${port_records}")
  string(JSON ok GET "${run_output}" ok)
  string(JSON found_payload GET "${run_output}" payload)
  if(NOT ok OR found_payload STREQUAL text)
    message(FATAL_ERROR "${mistake}: expected a record that checks out, with another text:\n${run_output}")
  endif()
  # What the README says of c_wchar_p: the first UTF-16 unit of each text.
  if(CALLER STREQUAL "python" AND (NOT port_records STREQUAL "s.KTQ" OR NOT found_payload STREQUAL "G"))
    message(FATAL_ERROR "${mistake} wrote ${port_records} with '${found_payload}', not s.KTQ with 'G'")
  endif()
  message(STATUS "${mistake}: reported 1, wrote ${port_records} with '${found_payload}'")
endif()
