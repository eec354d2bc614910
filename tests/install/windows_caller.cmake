# A C caller of one Windows DLL, built from given files alone and run under
# Wine. Include after script_steps.cmake; the including script sets
# CONSUMER_SOURCE (tests/install/consumer), KTQ, WINE_RUN and WINE_PREFIX.
#
# windows_caller(NAME METHOD CC MACHINE INCLUDE LIBRARY DLL FOLDER)
#   METHOD lld-link: msvc_entry.c linked by lld-link against LIBRARY (a .lib),
#          no C runtime; it calls WriteAppInfoW.
#   METHOD mingw: consumer.c linked by CC against LIBRARY (a .dll.a); it
#          calls WriteAppInfoW and WriteAppInfoA.
# CC is the mingw C compiler of the width MACHINE (x64 or x86). The program
# goes to FOLDER with a copy of DLL beside it, runs under Wine, and every
# record it names must check out with ktq inspect and hold its text and
# the guid.
set(windows_caller_guid "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}")

function(windows_caller name method cc machine include library dll folder)
  file(REMOVE_RECURSE "${folder}")
  file(MAKE_DIRECTORY "${folder}")
  set(program "${folder}/${name}.exe")
  if(method STREQUAL "lld-link")
    run("compile ${name}" "${cc}" -O2 -fno-asynchronous-unwind-tables "-I${include}"
        "-DZENTOR_CONSUMER_NAME=\"${name}\"" -c "${CONSUMER_SOURCE}/msvc_entry.c"
        -o "${folder}/entry.obj")
    set(options "/machine:${machine}")
    # gcc's x86 objects carry no safe-exception-handler table.
    if(machine STREQUAL "x86")
      list(APPEND options /safeseh:no)
    endif()
    run("lld-link ${name}" "${LLD_LINK}" ${options} /entry:zentor_entry /subsystem:console
        /nodefaultlib "${folder}/entry.obj" "${library}" "/out:${program}")
    set(expected "${name}.KTQ=Grüße from lld-link ✓")
  elseif(method STREQUAL "mingw")
    # -static: nothing but the DLL and Windows' own beside the program.
    run("compile ${name}" "${cc}" -O2 -static "-I${include}" "-DZENTOR_CONSUMER_NAME=\"${name}\""
        "${CONSUMER_SOURCE}/consumer.c" "${library}" -o "${program}")
    set(expected "${name}.KTQ=Grüße from C ✓" "${name}-ansi.KTQ=from C")
  else()
    message(FATAL_ERROR "unknown method ${method}")
  endif()
  file(COPY "${dll}" DESTINATION "${folder}")

  set(records "${WINE_PREFIX}/drive_c/ProgramData/KestrinZentor")
  file(REMOVE "${records}/${name}.KTQ" "${records}/${name}-ansi.KTQ")
  # In the 64-bit view, where the DLL of either width reads it.
  run("settings" "${WINE_RUN}" "${WINE_PREFIX}" reg add "HKLM\\Software\\Kestrin\\Zentor"
      /v guid /t REG_SZ /d "${windows_caller_guid}" /f /reg:64)
  run("run ${name}" "${WINE_RUN}" "${WINE_PREFIX}" "${program}")

  expect_records("${name} (${method}, ${machine})" "${records}" "${windows_caller_guid}" "${expected}")
endfunction()
