# cmake -DWORK=... -DLINUX_INCLUDE=... -DWINDOWS_INCLUDE=... -DCC=... -DCXX=...
#       -DMINGW_CC=... -DMINGW_CXX=... -P header_text.cmake
# Compiles calls against the installed headers: wide text written with
# ZENTOR_TEXT, and NULL or the constant 0 for no text, compile cleanly
# everywhere; on Linux, wchar_t text (L"...", 32 bits wide there), any other
# integer and C before C11 do not compile at all, so the README's call cannot
# quietly write a wrong record, and the C compiler's message says what to
# write instead.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

set(right "WriteAppInfoW(ZENTOR_TEXT(\"setup.xml\"), NULL, ZENTOR_TEXT(\"survey text\"))")
set(right_reserved "WriteAppInfoW(ZENTOR_TEXT(\"setup.xml\"), ZENTOR_TEXT(\"\"), ZENTOR_TEXT(\"x\"))")
set(wide "WriteAppInfoW(L\"setup.xml\", NULL, L\"survey text\")")
set(wide_text "WriteAppInfoW(ZENTOR_TEXT(\"setup.xml\"), NULL, L\"survey text\")")
set(narrow "WriteAppInfoW(\"setup.xml\", NULL, \"survey text\")")
set(pointer "WriteAppInfoW(ZENTOR_TEXT(\"setup.xml\"), NULL, (const wchar_t*)buffer)")
set(zero "WriteAppInfoW(ZENTOR_TEXT(\"setup.xml\"), 0, ZENTOR_TEXT(\"survey text\"))")
set(zero_name "WriteAppInfoW(0, 0, ZENTOR_TEXT(\"survey text\"))")
set(one "WriteAppInfoW(ZENTOR_TEXT(\"setup.xml\"), 1, ZENTOR_TEXT(\"survey text\"))")
set(zero_variable "WriteAppInfoW(ZENTOR_TEXT(\"setup.xml\"), int_zero, ZENTOR_TEXT(\"x\"))")
set(zero_float "WriteAppInfoW(ZENTOR_TEXT(\"setup.xml\"), 0.0, ZENTOR_TEXT(\"x\"))")
set(ansi "WriteAppInfoA(\"setup.xml\", \"\", \"survey text\")")

# The message of the header's own refusal in C.
set(says_what "write ZENTOR_TEXT")
# compiler | language and standard | include | call | compiles? | message
set(cases
  "CC|-std=c11|LINUX|right|yes|"
  "CC|-std=c17|LINUX|right_reserved|yes|"
  "CC|-std=c11|LINUX|ansi|yes|"
  "CC|-std=c11|LINUX|zero|yes|"
  "CC|-std=c17|LINUX|zero_name|yes|"
  "CC|-std=c11|LINUX|wide|no|${says_what}"
  "CC|-std=c11|LINUX|wide_text|no|${says_what}"
  "CC|-std=c11|LINUX|narrow|no|${says_what}"
  "CC|-std=c11|LINUX|pointer|no|${says_what}"
  "CC|-std=c11|LINUX|one|no|${says_what}"
  "CC|-std=c11|LINUX|zero_variable|no|${says_what}"
  "CC|-std=c11|LINUX|zero_float|no|${says_what}"
  "CC|-std=c99|LINUX|ansi|no|needs C11 or later"
  "CXX|-std=c++17|LINUX|right|yes|"
  "CXX|-std=c++17|LINUX|zero|yes|"
  "CXX|-std=c++17|LINUX|wide|no|"
  "MINGW_CC|-std=c11|WINDOWS|right|yes|"
  "MINGW_CC|-std=c11|WINDOWS|wide|yes|"
  "MINGW_CC|-std=c11|WINDOWS|zero|yes|"
  "MINGW_CXX|-std=c++17|WINDOWS|right|yes|")
set(failures)
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 compiler)
  list(GET case 1 standard)
  list(GET case 2 include)
  list(GET case 3 call)
  list(GET case 4 compiles)
  list(GET case 5 message)
  math(EXPR index "${index} + 1")
  if(compiler MATCHES "CXX")
    set(file "${WORK}/case${index}.cpp")
  else()
    set(file "${WORK}/case${index}.c")
  endif()
  file(WRITE "${file}"
    "#include <stddef.h>\n#include <wchar.h>\n#include <zentor/appinfo.h>\n"
    "wchar_t buffer[4];\nint int_zero = 0;\nint call(void) { return ${${call}}; }\n")
  # A call that must compile must do so without a warning; one that must not
  # compile must fail as an error of its own, not through -Werror.
  set(strict)
  if(compiles STREQUAL "yes")
    set(strict -Werror)
  endif()
  execute_process(COMMAND "${${compiler}}" ${standard} -Wall -Wextra ${strict}
                          "-I${${include}_INCLUDE}" -c "${file}" -o "${file}.o"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    set(result yes)
  else()
    set(result no)
  endif()
  if(NOT result STREQUAL compiles)
    list(APPEND failures "${compiler} ${standard} ${include} ${call}: compiles=${result}, expected ${compiles}\n${err}")
  elseif(message)
    string(FIND "${err}" "${message}" at)
    if(at LESS 0)
      list(APPEND failures "${compiler} ${standard} ${include} ${call}: the error does not say '${message}'\n${err}")
    endif()
  endif()
endforeach()
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH cases count)
message(STATUS "all ${count} cases as expected")
