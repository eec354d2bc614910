# cmake -DSOURCE=... -DWORK=... -DOPENSSL=... -DOSSLSIGNCODE=... -DUNZIP=...
#       -DWINDOWS_PREFIX=... -DWINDOWS32_PREFIX=... -DWINDOWS_BUILD=... -DWINDOWS32_BUILD=...
#       -DMINGW_CC=... -DMINGW32_CC=... -DLLD_LINK=... -DKTQ=... -DWINE_RUN=... -DWINE_PREFIX=...
#       -DCONSUMER_SOURCE=... -P signing.cmake
# Signs the installed DLL of each width with tools/sign-dll.sh, as make sign
# does, using a CA and code-signing certificate made here for this run.
# Each signed copy verifies against that CA and against no other, fails to
# verify after one changed byte, gives back the unsigned DLL byte for byte
# when its signature is removed, and loads and writes records under Wine.
# No osslsigncode command line holds the password. The archive of
# make windows-sdk then carries the signed copies, and refuses copies that
# are not of the builds' DLLs.
cmake_minimum_required(VERSION 3.25)

set(RUN_DIRECTORY "${WORK}")
include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/windows_caller.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/pki")

# --- a throwaway CA, a second one, and a code-signing certificate ------------
set(pki "${WORK}/pki")
file(WRITE "${pki}/extensions.cnf" [=[
[req]
distinguished_name = name
[name]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
]=])
foreach(ca ca other-ca)
  run("make ${ca}" "${OPENSSL}" req -x509 -newkey rsa:2048 -nodes -days 2
      -config "${pki}/extensions.cnf" -extensions ca -subj "/CN=ZentorAppInfo test ${ca}"
      -keyout "${pki}/${ca}.key" -out "${pki}/${ca}.pem")
endforeach()
run("signer request" "${OPENSSL}" req -newkey rsa:2048 -nodes -config "${pki}/extensions.cnf"
    -subj "/CN=ZentorAppInfo test signer" -keyout "${pki}/signer.key" -out "${pki}/signer.csr")
run("signer certificate" "${OPENSSL}" x509 -req -days 2 -in "${pki}/signer.csr"
    -CA "${pki}/ca.pem" -CAkey "${pki}/ca.key" -set_serial 2
    -extfile "${pki}/extensions.cnf" -extensions signer -out "${pki}/signer.pem")
# A password made for this run, in a file with the line end such files have.
run("password" "${OPENSSL}" rand -hex 16)
string(STRIP "${run_output}" password)
file(WRITE "${pki}/password.txt" "${password}\n")
run("PKCS#12" "${OPENSSL}" pkcs12 -export -inkey "${pki}/signer.key" -in "${pki}/signer.pem"
    -certfile "${pki}/ca.pem" -passout "file:${pki}/password.txt" -out "${pki}/signer.p12")

# osslsigncode through a wrapper that keeps each command line it is given.
set(arguments_log "${WORK}/osslsigncode-arguments.txt")
file(WRITE "${WORK}/osslsigncode" "#!/bin/bash\n"
     "printf '%s\\n' \"$*\" >> '${arguments_log}'\n"
     "exec '${OSSLSIGNCODE}' \"$@\"\n")
file(CHMOD "${WORK}/osslsigncode" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{OSSLSIGNCODE} "${WORK}/osslsigncode")
set(ENV{ZENTOR_SIGN_PKCS12} "${pki}/signer.p12")
set(ENV{ZENTOR_SIGN_CAFILE} "${pki}/ca.pem")
set(sign "${SOURCE}/tools/sign-dll.sh")

# Runs osslsigncode verify on a file and leaves its exit status in
# verify_status and its report in verify_output.
function(verify file ca)
  execute_process(COMMAND "${OSSLSIGNCODE}" verify -CAfile "${ca}" -in "${file}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(verify_status "${status}" PARENT_SCOPE)
  set(verify_output "${out}${err}" PARENT_SCOPE)
endfunction()

# --- each width: sign, verify, tamper, remove, run ---------------------------
# The x64 DLL takes its password from the environment, the x86 one from a file.
set(widths
  "x64 ${WINDOWS_PREFIX} ${MINGW_CC} environment"
  "x86 ${WINDOWS32_PREFIX} ${MINGW32_CC} file")
foreach(row IN LISTS widths)
  string(REPLACE " " ";" row "${row}")
  list(GET row 0 width)
  list(GET row 1 prefix)
  list(GET row 2 cc)
  list(GET row 3 password_from)
  set(unsigned "${prefix}/bin/ZentorAppInfo.dll")
  set(signed "${WORK}/signed/${width}/ZentorAppInfo.dll")

  # A wrong password signs nothing.
  set(ENV{ZENTOR_SIGN_PASSWORD} "not-${password}")
  execute_process(COMMAND "${sign}" "${unsigned}" "${signed}" RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_QUIET)
  unset(ENV{ZENTOR_SIGN_PASSWORD})
  if(status EQUAL 0 OR EXISTS "${signed}")
    message(FATAL_ERROR "${width}: a wrong password signed the DLL (${status})")
  endif()

  if(password_from STREQUAL "environment")
    set(ENV{ZENTOR_SIGN_PASSWORD} "${password}")
  else()
    set(ENV{ZENTOR_SIGN_PASSWORD_FILE} "${pki}/password.txt")
  endif()
  run("sign ${width}" "${sign}" "${unsigned}" "${signed}")
  unset(ENV{ZENTOR_SIGN_PASSWORD})
  unset(ENV{ZENTOR_SIGN_PASSWORD_FILE})

  verify("${signed}" "${pki}/ca.pem")
  if(NOT verify_status EQUAL 0)
    message(FATAL_ERROR "${width}: the signed DLL does not verify:\n${verify_output}")
  endif()
  if(NOT verify_output MATCHES "Message digest algorithm *: SHA256"
     OR NOT verify_output MATCHES "Subject: /CN=ZentorAppInfo test signer")
    message(FATAL_ERROR "${width}: not a SHA-256 signature by the test signer:\n${verify_output}")
  endif()
  verify("${signed}" "${pki}/other-ca.pem")
  if(verify_status EQUAL 0)
    message(FATAL_ERROR "${width}: the signed DLL verifies against a CA that did not issue its "
                        "certificate:\n${verify_output}")
  endif()
  verify("${unsigned}" "${pki}/ca.pem")
  if(verify_status EQUAL 0)
    message(FATAL_ERROR "${width}: the unsigned DLL verifies:\n${verify_output}")
  endif()

  # One byte of the code, 4 KiB in, made different.
  set(tampered "${WORK}/tampered-${width}.dll")
  file(COPY_FILE "${signed}" "${tampered}")
  file(READ "${tampered}" byte OFFSET 4096 LIMIT 1 HEX)
  if(byte STREQUAL "00")
    set(octal 001)
  else()
    set(octal 000)
  endif()
  run("tamper" bash -c "printf '\\${octal}' | dd of='${tampered}' bs=1 seek=4096 conv=notrunc status=none")
  file(READ "${tampered}" changed OFFSET 4096 LIMIT 1 HEX)
  if(changed STREQUAL byte)
    message(FATAL_ERROR "${width}: the byte at 4096 did not change")
  endif()
  verify("${tampered}" "${pki}/ca.pem")
  if(verify_status EQUAL 0)
    message(FATAL_ERROR "${width}: the DLL with a changed byte still verifies:\n${verify_output}")
  endif()

  set(removed "${WORK}/removed-${width}.dll")
  run("remove-signature" "${OSSLSIGNCODE}" remove-signature -in "${signed}" -out "${removed}")
  file(SIZE "${signed}" signed_size)
  file(SIZE "${unsigned}" unsigned_size)
  if(NOT signed_size GREATER unsigned_size)
    message(FATAL_ERROR "${width}: the signed copy (${signed_size} bytes) holds no more than the "
                        "unsigned DLL (${unsigned_size})")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${removed}" "${unsigned}"
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${width}: without its signature the DLL is not the unsigned one")
  endif()
  message(STATUS "${width}: signed (${signed_size} bytes), verifies against its CA only, fails "
                 "with a changed byte, and gives back the ${unsigned_size} unsigned bytes")

  windows_caller("signed-${width}" mingw "${cc}" "${width}" "${prefix}/include"
                 "${prefix}/lib/libZentorAppInfo.dll.a" "${signed}" "${WORK}/caller-${width}")
endforeach()

# --- the password was on no command line; every signing read it from a file -
file(STRINGS "${arguments_log}" command_lines)
set(signings 0)
foreach(line IN LISTS command_lines)
  string(FIND "${line}" "${password}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "an osslsigncode command line holds the password: ${line}")
  endif()
  if(line MATCHES "^sign ")
    math(EXPR signings "${signings} + 1")
    if(NOT line MATCHES " -readpass [^ ]" OR line MATCHES " -pass ")
      message(FATAL_ERROR "osslsigncode was not told to read the password from a file: ${line}")
    endif()
  endif()
endforeach()
# Per width: the wrong password and the signing.
if(NOT signings EQUAL 4)
  message(FATAL_ERROR "expected 4 signings in ${arguments_log}, found ${signings}")
endif()

# --- the archive carries the signed copies, and only copies of these builds ---
run("windows-sdk" "${SOURCE}/tools/windows-sdk.sh" "${WORK}/sdk" "${WINDOWS_BUILD}"
    "${WINDOWS32_BUILD}" "${WORK}/signed")
string(STRIP "${run_output}" archive)
foreach(width x64 x86)
  run("unzip" "${UNZIP}" -o -q "${archive}" "${width}/ZentorAppInfo.dll" SHA256SUMS -d "${WORK}/sdk/unpacked")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/sdk/unpacked/${width}/ZentorAppInfo.dll"
                  "${WORK}/signed/${width}/ZentorAppInfo.dll" RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "the archive's ${width}/ZentorAppInfo.dll is not the signed copy")
  endif()
  file(SHA256 "${WORK}/signed/${width}/ZentorAppInfo.dll" sum)
  file(STRINGS "${WORK}/sdk/unpacked/SHA256SUMS" listed REGEX " ${width}/ZentorAppInfo.dll$")
  if(NOT listed STREQUAL "${sum}  ${width}/ZentorAppInfo.dll")
    message(FATAL_ERROR "SHA256SUMS lists '${listed}' for the signed ${width} DLL (${sum})")
  endif()
endforeach()
# The x64 copy in the x86 place: not a signed copy of the x86 build's DLL.
file(MAKE_DIRECTORY "${WORK}/mixed/x64" "${WORK}/mixed/x86")
file(COPY_FILE "${WORK}/signed/x64/ZentorAppInfo.dll" "${WORK}/mixed/x64/ZentorAppInfo.dll")
file(COPY_FILE "${WORK}/signed/x64/ZentorAppInfo.dll" "${WORK}/mixed/x86/ZentorAppInfo.dll")
execute_process(COMMAND "${SOURCE}/tools/windows-sdk.sh" "${WORK}/mixed-sdk" "${WINDOWS_BUILD}"
                "${WINDOWS32_BUILD}" "${WORK}/mixed" RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT err MATCHES "not a signed copy")
  message(FATAL_ERROR "the archive took a signed copy of another DLL (${status}): ${err}")
endif()
message(STATUS "the archive holds both signed copies and refuses a copy of another DLL")
