@echo off
rem Copies this PC's survey records to the collection share:
rem   copy-records.cmd [\\SERVER\SHARE]
rem Every %ProgramData%\KestrinZentor\**\*.KTQ goes to SHARE\%COMPUTERNAME%\
rem under the same relative path, with its modification time; a writer's
rem temporary ~ktq*.tmp file never does. Nothing is deleted on either side,
rem so the share keeps the records a PC has since removed. Exit status 0
rem when every record is on the share.
setlocal EnableExtensions
set "share=%~1"
if not defined share set "share=\\SERVER\SHARE"
if "%share:~-1%"=="\" set "share=%share:~0,-1%"
set "source=%ProgramData%\KestrinZentor"
set "target=%share%\%COMPUTERNAME%"
if not exist "%source%\" (
  echo copy-records: no %source%, nothing to copy
  exit /b 0
)

rem Bounded retries, no mirroring; /XJ: users may write the data folder and
rem this runs as SYSTEM, so links in it are not followed. Both tools are
rem named by their full path: a bare name is looked up in the current
rem folder first, and %TEMP% (where xcopy runs) is one that users may
rem write. Exit status 0 to 7 is success (1 copied, 2 and 3 extra files on
rem the share); 8 to 15 some copies failed.
"%SystemRoot%\System32\robocopy.exe" "%source%" "%target%" *.KTQ /S /COPY:DAT /DCOPY:T /XF ~ktq*.tmp /XJ /R:3 /W:10 /NP
set "status=%errorlevel%"
if %status% lss 8 exit /b 0
if %status% lss 16 exit /b %status%

rem 16 (a fatal error: an option this robocopy does not know, a folder it
rem cannot reach, or a robocopy that is only a stub, as Wine's) or 9009 (no
rem robocopy): xcopy instead, which keeps the files' times but not the
rem folders'. Its /EXCLUDE list names text found anywhere in a path (so
rem it also leaves out a record whose name starts with ~ktq), and is read
rem relative to the current folder, since its own name may not hold a
rem space.
echo copy-records: robocopy exited with %status%, copying with xcopy
if not exist "%TEMP%\" mkdir "%TEMP%"
if not exist "%TEMP%\" exit /b 4
pushd "%TEMP%"
> zentor-copy-exclude.txt echo \~ktq
"%SystemRoot%\System32\xcopy.exe" "%source%\*.KTQ" "%target%" /S /I /Y /H /K /R /EXCLUDE:zentor-copy-exclude.txt
set "status=%errorlevel%"
del zentor-copy-exclude.txt
popd
rem 1: no record to copy.
if %status% leq 1 exit /b 0
exit /b %status%
