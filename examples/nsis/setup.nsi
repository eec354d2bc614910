; An installer that puts ZentorAppInfo.dll beside its program and leaves one
; survey record through each entry point. One script for both widths:
;   makensis -WX -INPUTCHARSET UTF8 "-XTarget amd64-unicode" -DZENTOR_DLL=DIR64/bin/ZentorAppInfo.dll setup.nsi
;   makensis -WX -INPUTCHARSET UTF8 "-XTarget x86-unicode" -DZENTOR_DLL=DIR32/bin/ZentorAppInfo.dll setup.nsi
; Run it with /S for a silent install.
Unicode true
Name "Zentor Example"
OutFile "zentor-example.exe"
InstallDir "$PROGRAMFILES\Zentor Example"
RequestExecutionLevel admin

Section
  SetOutPath "$INSTDIR"
  File "${ZENTOR_DLL}"
  ; The DLL by its full path (a bare name is looked for in the system folder
  ; only), in quotes (a path such as "Program Files (x86)" would end the name
  ; at its parenthesis). w: UTF-16 text, n: a null
  ; pointer; i .r0: the int result into $0 ("error" when the DLL or the
  ; function cannot be loaded); ?u: unload the DLL after the call.
  System::Call '"$INSTDIR\ZentorAppInfo.dll"::WriteAppInfoW(w "setup.xml", w n, w "Grüße from NSIS ✓") i .r0 ?u'
  DetailPrint "WriteAppInfoW: $0"
  ; m: text in the system's ANSI code page; this form needs a real second text.
  System::Call '"$INSTDIR\ZentorAppInfo.dll"::WriteAppInfoA(m "setup-ansi.xml", m "", m "from NSIS") i .r1 ?u'
  DetailPrint "WriteAppInfoA: $1"
SectionEnd
