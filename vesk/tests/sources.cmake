# The stand-in's unit tests that every build runs, written once for
# vesk/tests and cmake/windows/; each build adds those of its own system.
set(vesk_unit_test_sources
  ${CMAKE_CURRENT_LIST_DIR}/atomic_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bad_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/changelog_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_at_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_lock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hook_idle_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hook_idle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostile_home_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notice_block_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/perch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/running_version_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sentinel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spool_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version_order_test.cpp
)
