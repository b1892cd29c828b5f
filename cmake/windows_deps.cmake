# The Windows side's dependencies, under the names find_package gives them on
# Linux, so the same target_link_libraries lines serve both builds:
#   SQLite::SQLite3          built here from SQLite's own amalgamation
#   GTest::gtest[_main]      built here from Debian's googletest source
#   rapidcheck, rapidcheck_gtest
#                            built here from Debian's rapidcheck source package
#   nlohmann_json::nlohmann_json, CLI11::CLI11, fmt::fmt-header-only
#                            header-only, from the folders setup staged
# `scripts/setup.sh windows` fills VESK_WINDOWS_DEPS; nothing here downloads.

set(VESK_WINDOWS_DEPS ${PROJECT_SOURCE_DIR}/build/windows-deps
    CACHE PATH "Folder scripts/setup.sh windows fills with the Windows build's dependencies")
set(VESK_GOOGLETEST_SOURCE /usr/src/googletest
    CACHE PATH "GoogleTest's source (Debian package googletest)")

foreach(needed sqlite/sqlite3.c include/nlohmann/json.hpp include/CLI/CLI.hpp include/fmt/format.h
               rapidcheck/CMakeLists.txt)
  if(NOT EXISTS ${VESK_WINDOWS_DEPS}/${needed})
    message(FATAL_ERROR "${VESK_WINDOWS_DEPS}/${needed} is missing: run scripts/setup.sh windows")
  endif()
endforeach()
if(NOT EXISTS ${VESK_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "${VESK_GOOGLETEST_SOURCE}/CMakeLists.txt is missing: run scripts/setup.sh")
endif()

# Only these folders are on the include path, never /usr/include: that would
# bring glibc's headers into a Windows build.
function(vesk_header_only_library name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${name} SYSTEM INTERFACE ${VESK_WINDOWS_DEPS}/include)
endfunction()
vesk_header_only_library(nlohmann_json::nlohmann_json)
vesk_header_only_library(CLI11::CLI11)
vesk_header_only_library(fmt::fmt-header-only)
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)

# SQLite as the amalgamation builds it, static so programs need no DLL. It is
# third-party code: none of the project's warnings.
enable_language(C)
add_library(vesk_windows_sqlite3 STATIC ${VESK_WINDOWS_DEPS}/sqlite/sqlite3.c)
target_include_directories(vesk_windows_sqlite3 SYSTEM PUBLIC ${VESK_WINDOWS_DEPS}/sqlite)
target_compile_definitions(vesk_windows_sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
target_compile_options(vesk_windows_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS vesk_windows_sqlite3)

# GoogleTest built by this build with the cross compiler, not installed into a
# prefix: one step less in setup, and it always matches the build's compiler
# and flags.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# With MSVC, the same C runtime (the DLL one, CMake's default) as the tests
# that link it; MinGW ignores this.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
# Its own CMake names the targets GTest::gtest and GTest::gtest_main.
add_subdirectory(${VESK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# RapidCheck, static, with its GoogleTest integration (an interface target
# that adds rapidcheck/gtest.h); third-party code, so none of our warnings.
set(RC_ENABLE_GTEST ON CACHE BOOL "" FORCE)
set(RC_ENABLE_TESTS OFF CACHE BOOL "" FORCE)
set(RC_ENABLE_EXAMPLES OFF CACHE BOOL "" FORCE)
add_subdirectory(${VESK_WINDOWS_DEPS}/rapidcheck ${CMAKE_BINARY_DIR}/rapidcheck EXCLUDE_FROM_ALL SYSTEM)
target_compile_options(rapidcheck PRIVATE -w)
