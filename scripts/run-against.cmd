@echo off
rem run-against.cmd PATH-TO-VESK [GTEST ARGS...]
rem
rem Runs the version-change suite against one vesk.exe: copies the suite and
rem that vesk side by side into a fresh folder under %TEMP% (the suite runs
rem the vesk.exe beside itself), runs it from the folder that holds the
rem notice's reference file, passes the GoogleTest arguments through, removes
rem the folder, and exits with the suite's status. Exit status 2: the run
rem could not be set up. An argument may not hold a double quote.
rem
rem In the release archive the suite lies in bin\ beside this script; in a
rem source checkout it is build\windows\bin\version_changelog.exe, or VESK_SUITE.
chcp 65001 > nul
setlocal EnableExtensions DisableDelayedExpansion

if "%~1"=="" (echo run-against.cmd: usage: run-against.cmd PATH-TO-VESK [GTEST ARGS...] 1>&2 & exit /b 2)
set "vesk=%~f1"

set "here=%~dp0"
if exist "%here%bin\version_changelog.exe" (
  set "root=%here%."
  set "suite=%here%bin\version_changelog.exe"
) else (
  set "root=%here%.."
  set "suite=%here%..\build\windows\bin\version_changelog.exe"
)
if defined VESK_SUITE set "suite=%VESK_SUITE%"
set "reference=%root%\tests\fixtures\version_changelog_block_reference.txt"

rem Refused by what the path is: a program is an .exe file.
if not exist "%vesk%" (echo run-against.cmd: "%vesk%": no such file ^(give the path of your vesk.exe^) 1>&2 & exit /b 2)
if exist "%vesk%\*" (echo run-against.cmd: "%vesk%": is a folder, not a program ^(give the path of your vesk.exe^) 1>&2 & exit /b 2)
if /i not "%~x1"==".exe" (echo run-against.cmd: "%vesk%": not executable: not an .exe ^(give the path of your vesk.exe^) 1>&2 & exit /b 2)
if not exist "%suite%" (echo run-against.cmd: "%suite%": the suite is not there; build it ^(cmake --workflow --preset windows^) or set VESK_SUITE 1>&2 & exit /b 2)
if not exist "%reference%" (echo run-against.cmd: "%reference%": the notice's reference file is not there 1>&2 & exit /b 2)

rem The rest of the arguments, each quoted again; `shift` leaves %* as it was.
set "args="
:next_arg
shift
if "%~1"=="" goto made_args
set "arg=%~1"
setlocal EnableDelayedExpansion
for /f "delims=" %%a in ("!args! "!arg!"") do endlocal & set "args=%%a"
goto next_arg
:made_args

set try=0
:new_folder
set /a try+=1
if %try% gtr 100 (echo run-against.cmd: cannot make a folder in "%TEMP%" 1>&2 & exit /b 2)
set "work=%TEMP%\vesk-run-against.%RANDOM%%RANDOM%"
mkdir "%work%" 2> nul || goto new_folder

copy /b /y "%suite%" "%work%\version_changelog.exe" > nul || (echo run-against.cmd: cannot copy "%suite%" into "%work%" 1>&2 & rmdir /s /q "%work%" & exit /b 2)
copy /b /y "%vesk%" "%work%\vesk.exe" > nul || (echo run-against.cmd: cannot copy "%vesk%" into "%work%" 1>&2 & rmdir /s /q "%work%" & exit /b 2)

pushd "%root%"
"%work%\version_changelog.exe" %args%
set "status=%ERRORLEVEL%"
popd
rmdir /s /q "%work%"
exit /b %status%
