# Makes the release archive with CPack and unpacks it into an empty folder:
#   cmake -DCPACK=... -DBUILD_DIR=... -DGENERATOR=TGZ|ZIP -DARCHIVE=... -DINTO=... -P unpack_archive.cmake
foreach(name CPACK BUILD_DIR GENERATOR ARCHIVE INTO)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "unpack_archive.cmake: -D${name}=... is missing")
  endif()
endforeach()

file(REMOVE "${ARCHIVE}")
execute_process(COMMAND ${CPACK} -G ${GENERATOR} WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE made)
if(NOT made EQUAL 0 OR NOT EXISTS "${ARCHIVE}")
  message(FATAL_ERROR "cpack -G ${GENERATOR} in ${BUILD_DIR} did not make ${ARCHIVE} (status ${made})")
endif()

file(REMOVE_RECURSE "${INTO}")
file(MAKE_DIRECTORY "${INTO}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ARCHIVE} WORKING_DIRECTORY ${INTO} RESULT_VARIABLE unpacked)
if(NOT unpacked EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ARCHIVE} into ${INTO} (status ${unpacked})")
endif()
message(STATUS "unpacked ${ARCHIVE} into ${INTO}")
