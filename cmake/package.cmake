# The suite as a download: install rules for the release archive, CPack, and
# the tests that unpack the archive and run it.
#
#   version_changelog-<version>-linux-x86_64.tar.gz    cmake --workflow --preset package
#   version_changelog-<version>-windows-x86_64.zip     cmake --workflow --preset windows
#
# Each holds bin/version_changelog and bin/version_changelog_properties (where
# RapidCheck builds), a sample of the notice's reference file (the stand-in's),
# USAGE and the run script; the zip also the launcher that run-against.cmd
# puts beside the suite. No stand-in: users bring their own vesk.

if(WIN32)
  set(package_system windows)
  set(package_generator ZIP)
  set(package_extension .zip)
  set(run_against run-against.cmd)
else()
  set(package_system linux)
  set(package_generator TGZ)
  set(package_extension .tar.gz)
  set(run_against run-against.sh)
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" package_arch)
if(package_arch MATCHES "^(amd64|x64|x86_64)$")
  set(package_arch x86_64)
endif()

install(TARGETS version_changelog RUNTIME DESTINATION bin)
if(WIN32)
  install(TARGETS vesk_launcher RUNTIME DESTINATION bin)
endif()
if(TARGET version_changelog_properties)
  install(TARGETS version_changelog_properties RUNTIME DESTINATION bin)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tests/fixtures/version_changelog_block_reference.txt
        DESTINATION tests/fixtures)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/USAGE DESTINATION .)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/${run_against} DESTINATION .)

set(CPACK_PACKAGE_NAME version_changelog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(package_file_name "version_changelog-${PROJECT_VERSION}-${package_system}-${package_arch}")
set(CPACK_PACKAGE_FILE_NAME ${package_file_name})
set(CPACK_GENERATOR ${package_generator})
set(CPACK_SOURCE_GENERATOR "")
# The build keeps its debug information; the download does not need it.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Integration suite for vesk's version-change notice")
# CPack leaves CPACK_PACKAGE_FILE_NAME naming the source package.
include(CPack)

# The archive's own test: CPack makes it, it is unpacked into an empty folder
# outside the source tree, and archive_test lists it and runs its script
# against the stand-in and the fault double. Only a build whose suite needs
# no library of the build machine makes an archive worth checking.
if(WIN32 OR VESK_LINK_STATIC_PIE)
  set(package_archive ${CMAKE_BINARY_DIR}/${package_file_name}${package_extension})
  # One folder per build: several builds may test their archives at once.
  string(MD5 build_key "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${build_key}" 0 12 build_key)
  if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
    set(unpacked "$ENV{TMPDIR}/vesk-archive-${build_key}")
  else()
    set(unpacked "/tmp/vesk-archive-${build_key}")
  endif()
  add_test(NAME package_unpack
           COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DGENERATOR=${package_generator} -DARCHIVE=${package_archive} -DINTO=${unpacked}
                   -P ${PROJECT_SOURCE_DIR}/cmake/package/unpack_archive.cmake)
  add_test(NAME package_archive_test COMMAND archive_test)
  add_test(NAME package_remove_unpacked COMMAND ${CMAKE_COMMAND} -E rm -rf ${unpacked})
  # Under Wine, Linux's root is drive Z:.
  set(unpacked_for_test "${unpacked}")
  if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine\\.sh$")
    set(unpacked_for_test "Z:${unpacked}")
  endif()
  set_tests_properties(package_unpack PROPERTIES FIXTURES_SETUP package_unpacked LABELS package TIMEOUT 300)
  set_tests_properties(package_remove_unpacked PROPERTIES FIXTURES_CLEANUP package_unpacked LABELS package)
  set_tests_properties(package_archive_test PROPERTIES
    FIXTURES_REQUIRED package_unpacked LABELS package TIMEOUT 900
    ENVIRONMENT "VESK_UNPACKED_ARCHIVE=${unpacked_for_test};VESK_ARCHIVE_FOLDER=${package_file_name}")
endif()
