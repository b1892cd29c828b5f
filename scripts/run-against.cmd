@echo off
rem run-against.cmd [--scenarios-only] PATH-TO-VESK [GTEST ARGS...]
rem
rem Runs the version-change suite against one vesk.exe, in place: copies the
rem suite and its property checks into a fresh folder under %TEMP% and puts
rem beside them, as the vesk.exe they run, vesk-launcher.exe, told your
rem program in VESK_LAUNCHER_TARGET, which it starts where it lies (so it
rem finds its DLLs) with the same arguments, handles and job. Runs the
rem sixteen scenarios, then the properties (not with --scenarios-only), from
rem the folder this script was called from (where the notice's reference
rem file and relative report paths are read and written) with the same
rem GoogleTest arguments, as typed (a report named as a file gets
rem ".properties" before its extension for the properties) and the
rem environment (RC_PARAMS included), removes the folder, and exits 0 when
rem both passed, 1 when one failed or the arguments select nothing in
rem either. Exit status 2: the run could not be set up.
rem
rem In the release archive the programs lie in bin\ beside this script; in a
rem source checkout in build\windows\bin\, or VESK_SUITE and VESK_PROPERTIES.
chcp 65001 > nul
setlocal EnableExtensions DisableDelayedExpansion

set "scenarios_only=no"
set "option_among=no"
if /i "%~1"=="--scenarios-only" (
  set "scenarios_only=yes"
  shift
)
if "%~1"=="" (>&2 echo run-against.cmd: usage: run-against.cmd [--scenarios-only] PATH-TO-VESK [GTEST ARGS...]& exit /b 2)
set "vesk=%~f1"
set "vesk_extension=%~x1"
rem The arguments after the path, as they were typed: cmd's own %2, %3, ...
rem would split --gtest_filter=... at its "=".
set "all=%*"
set "first=%1"
rem The option may stand among GoogleTest's too (taken out of them below).
:find_option
shift
set "argument=%1"
if not defined argument goto option_found
if /i "%~1"=="--scenarios-only" (
  set "scenarios_only=yes"
  set "option_among=yes"
)
goto find_option
:option_found

set "here=%~dp0"
if exist "%here%bin\version_changelog.exe" (
  set "suite=%here%bin\version_changelog.exe"
  set "properties=%here%bin\version_changelog_properties.exe"
) else (
  set "suite=%here%..\build\windows\bin\version_changelog.exe"
  set "properties=%here%..\build\windows\bin\version_changelog_properties.exe"
)
if defined VESK_SUITE set "suite=%VESK_SUITE%"
if defined VESK_PROPERTIES set "properties=%VESK_PROPERTIES%"
rem The launcher lies beside the suite, in the archive and in a build.
for %%s in ("%suite%") do set "launcher=%%~dpsvesk-launcher.exe"

rem Refused by what the path is: a program is an .exe file.
if not exist "%vesk%" (>&2 echo run-against.cmd: "%vesk%": no such file ^(give the path of your vesk.exe^)& exit /b 2)
if exist "%vesk%\*" (>&2 echo run-against.cmd: "%vesk%": is a folder, not a program ^(give the path of your vesk.exe^)& exit /b 2)
if /i not "%vesk_extension%"==".exe" (>&2 echo run-against.cmd: "%vesk%": not executable: not an .exe ^(give the path of your vesk.exe^)& exit /b 2)
if not exist "%suite%" (>&2 echo run-against.cmd: "%suite%": the suite is not there; build it ^(cmake --workflow --preset windows^) or set VESK_SUITE& exit /b 2)
if not exist "%launcher%" (>&2 echo run-against.cmd: "%launcher%": the launcher is not beside the suite& exit /b 2)
if "%scenarios_only%"=="no" if not exist "%properties%" (>&2 echo run-against.cmd: "%properties%": the property checks are not there; build them, set VESK_PROPERTIES, or give --scenarios-only& exit /b 2)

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
if "%scenarios_only%"=="yes" goto copied
copy /b /y "%properties%" "%work%\version_changelog_properties.exe" > nul
if errorlevel 1 (set "from=%properties%" & goto cannot_copy)
if not exist "%work%\version_changelog_properties.exe" (set "from=%properties%" & goto cannot_copy)
:copied
call set "rest=%%all:*%first%=%%"
if not defined rest goto rest_found
if "%option_among%"=="no" goto rest_found
set "rest=%rest:"--scenarios-only"=%"
set "rest=%rest:--scenarios-only=%"
:rest_found
rem Each program names the program in its reproducers and keeps that variable
rem from vesk, as the launcher keeps its own; one that selects none of its
rem tests exits 4.
set "VESK_RUN_AGAINST=%vesk%"
set "VESK_LAUNCHER_TARGET=%vesk%"
set "VESK_RUN_WITH_OTHERS=1"
"%work%\version_changelog.exe" %rest%
set "scenarios=%ERRORLEVEL%"
set "properties_status=4"
set "properties_said=not run (--scenarios-only)"
if "%scenarios_only%"=="yes" goto ran
"%work%\version_changelog_properties.exe" %rest%
set "properties_status=%ERRORLEVEL%"
call :verdict properties_said %properties_status%
:ran
set "VESK_RUN_AGAINST="
set "VESK_LAUNCHER_TARGET="
set "VESK_RUN_WITH_OTHERS="
rmdir /s /q "%work%"
call :verdict scenarios_said %scenarios%
echo run-against.cmd: scenarios: %scenarios_said%; properties: %properties_said%
if not "%scenarios%"=="4" goto judge
if not "%properties_status%"=="4" goto judge
if "%scenarios_only%"=="yes" (
  >&2 echo run-against.cmd: nothing was run: the arguments select no scenario ^(--gtest_list_tests lists them^)
) else (
  >&2 echo run-against.cmd: nothing was run: the arguments select no scenario and no property ^(--gtest_list_tests lists them^)
)
exit /b 1
:judge
for %%s in (%scenarios% %properties_status%) do if not "%%s"=="0" if not "%%s"=="4" exit /b 1
exit /b 0

rem :verdict NAME STATUS sets NAME to what STATUS says of a program's run.
:verdict
if "%~2"=="0" (set "%~1=passed") else if "%~2"=="4" (set "%~1=none selected") else (set "%~1=failed (exit status %~2)")
exit /b 0

:cannot_copy
>&2 echo run-against.cmd: cannot copy "%from%" into "%work%"
rmdir /s /q "%work%"
exit /b 2
