@echo off
rem run-against.cmd PATH-TO-VESK [GTEST ARGS...]
rem
rem Runs the version-change suite against one vesk.exe, in place: copies the
rem suite into a fresh folder under %TEMP% and puts beside it, as the vesk.exe
rem it runs, vesk-launcher.exe, told your program in VESK_LAUNCHER_TARGET,
rem which it starts where it lies (so it finds its DLLs) with the same
rem arguments, handles and job. Runs the suite from the folder this script
rem was called from (where the notice's reference file and relative report
rem paths are read and written), passes the GoogleTest arguments and the
rem environment through, removes the folder, and exits with the suite's
rem status. Exit status 2: the run could not be set up. The arguments after
rem the path reach the suite as typed.
rem
rem In the release archive the suite lies in bin\ beside this script; in a
rem source checkout it is build\windows\bin\version_changelog.exe, or VESK_SUITE.
chcp 65001 > nul
setlocal EnableExtensions DisableDelayedExpansion

if "%~1"=="" (>&2 echo run-against.cmd: usage: run-against.cmd PATH-TO-VESK [GTEST ARGS...]& exit /b 2)
set "vesk=%~f1"

set "here=%~dp0"
if exist "%here%bin\version_changelog.exe" (
  set "suite=%here%bin\version_changelog.exe"
) else (
  set "suite=%here%..\build\windows\bin\version_changelog.exe"
)
if defined VESK_SUITE set "suite=%VESK_SUITE%"
rem The launcher lies beside the suite, in the archive and in a build.
for %%s in ("%suite%") do set "launcher=%%~dpsvesk-launcher.exe"

rem Refused by what the path is: a program is an .exe file.
if not exist "%vesk%" (>&2 echo run-against.cmd: "%vesk%": no such file ^(give the path of your vesk.exe^)& exit /b 2)
if exist "%vesk%\*" (>&2 echo run-against.cmd: "%vesk%": is a folder, not a program ^(give the path of your vesk.exe^)& exit /b 2)
if /i not "%~x1"==".exe" (>&2 echo run-against.cmd: "%vesk%": not executable: not an .exe ^(give the path of your vesk.exe^)& exit /b 2)
if not exist "%suite%" (>&2 echo run-against.cmd: "%suite%": the suite is not there; build it ^(cmake --workflow --preset windows^) or set VESK_SUITE& exit /b 2)
if not exist "%launcher%" (>&2 echo run-against.cmd: "%launcher%": the launcher is not beside the suite& exit /b 2)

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
copy /b /y "%launcher%" "%work%\vesk.exe" > nul
if errorlevel 1 (set "from=%launcher%" & goto cannot_copy)
if not exist "%work%\vesk.exe" (set "from=%launcher%" & goto cannot_copy)
set "suite_copy=%work%\version_changelog.exe"
call set "rest=%%all:*%first%=%%"
rem The suite names the program in its reproducers and keeps that variable
rem from vesk; the launcher keeps its own from vesk.
set "VESK_RUN_AGAINST=%vesk%"
set "VESK_LAUNCHER_TARGET=%vesk%"
"%suite_copy%" %rest%
set "status=%ERRORLEVEL%"
set "VESK_RUN_AGAINST="
set "VESK_LAUNCHER_TARGET="
rmdir /s /q "%work%"
exit /b %status%

:cannot_copy
>&2 echo run-against.cmd: cannot copy "%from%" into "%work%"
rmdir /s /q "%work%"
exit /b 2
