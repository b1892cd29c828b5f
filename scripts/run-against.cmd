@echo off
rem run-against.cmd PATH-TO-VESK [GTEST ARGS...]
rem
rem Runs the version-change suite against one vesk.exe: copies the suite and
rem that vesk side by side into a fresh folder under %TEMP% (the suite runs
rem the vesk.exe beside itself), runs it from the folder that holds the
rem notice's reference file, passes the GoogleTest arguments through, removes
rem the folder, and exits with the suite's status. Exit status 2: the run
rem could not be set up. The arguments after the path reach the suite as typed.
rem
rem In the release archive the suite lies in bin\ beside this script; in a
rem source checkout it is build\windows\bin\version_changelog.exe, or VESK_SUITE.
chcp 65001 > nul
setlocal EnableExtensions DisableDelayedExpansion

if "%~1"=="" (>&2 echo run-against.cmd: usage: run-against.cmd PATH-TO-VESK [GTEST ARGS...]& exit /b 2)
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
if not exist "%vesk%" (>&2 echo run-against.cmd: "%vesk%": no such file ^(give the path of your vesk.exe^)& exit /b 2)
if exist "%vesk%\*" (>&2 echo run-against.cmd: "%vesk%": is a folder, not a program ^(give the path of your vesk.exe^)& exit /b 2)
if /i not "%~x1"==".exe" (>&2 echo run-against.cmd: "%vesk%": not executable: not an .exe ^(give the path of your vesk.exe^)& exit /b 2)
if not exist "%suite%" (>&2 echo run-against.cmd: "%suite%": the suite is not there; build it ^(cmake --workflow --preset windows^) or set VESK_SUITE& exit /b 2)
if not exist "%reference%" (>&2 echo run-against.cmd: "%reference%": the notice's reference file is not there& exit /b 2)

rem The arguments after the path, as they were typed: cmd's own %2, %3, ...
rem would split --gtest_filter=... at its "=".
set "all=%*"
set "first=%1"

set try=0
:new_folder
set /a try+=1
if %try% gtr 100 (>&2 echo run-against.cmd: cannot make a folder in "%TEMP%"& exit /b 2)
set "work=%TEMP%\vesk-run-against.%RANDOM%%RANDOM%"
if exist "%work%" goto new_folder
mkdir "%work%" 2> nul
if not exist "%work%\" goto new_folder

rem cmd's || is not to be trusted (Wine's runs the right side after a success).
copy /b /y "%suite%" "%work%\version_changelog.exe" > nul
if errorlevel 1 (set "from=%suite%" & goto cannot_copy)
if not exist "%work%\version_changelog.exe" (set "from=%suite%" & goto cannot_copy)
copy /b /y "%vesk%" "%work%\vesk.exe" > nul
if errorlevel 1 (set "from=%vesk%" & goto cannot_copy)
if not exist "%work%\vesk.exe" (set "from=%vesk%" & goto cannot_copy)

set "suite_copy=%work%\version_changelog.exe"
pushd "%root%"
call set "rest=%%all:*%first%=%%"
"%suite_copy%" %rest%
set "status=%ERRORLEVEL%"
popd
rmdir /s /q "%work%"
exit /b %status%

:cannot_copy
>&2 echo run-against.cmd: cannot copy "%from%" into "%work%"
rmdir /s /q "%work%"
exit /b 2
