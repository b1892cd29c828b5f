# The suite library's sources, written once for every build that makes it
# (tests/ and cmake/windows/). The text handling needs nothing of testkit.
set(suite_text_sources ${CMAKE_CURRENT_LIST_DIR}/text.cpp)
set(suite_support_sources
  ${CMAKE_CURRENT_LIST_DIR}/env_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/env_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fixtures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/judged_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/product.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reproducer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scenario_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sentinel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vesk_run.cpp
)
