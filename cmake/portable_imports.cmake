# The portable build's proof: none of its programs imports a function that
# only Linux offers, and the check itself catches a program that does.

# Every executable target defined in `dir` and below.
function(vesk_executables_below dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vesk_executables_below(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vesk_import_check name program_list)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DPROGRAM_LIST=${program_list}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_imports.cmake)
  set_tests_properties(${name} PROPERTIES LABELS "platform" ${ARGN})
endfunction()

vesk_executables_below(${PROJECT_SOURCE_DIR} programs)
list(TRANSFORM programs REPLACE "(.+)" "$<TARGET_FILE:\\1>")
list(JOIN programs "\n" program_lines)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/portable_programs.txt CONTENT "${program_lines}\n")
vesk_import_check(portable_imports ${CMAKE_BINARY_DIR}/portable_programs.txt)

# A program that calls pipe2 and getrandom, kept out of bin/ and out of the list above.
add_executable(imports_fixture ${PROJECT_SOURCE_DIR}/platform/tests/imports_fixture.cpp)
set_target_properties(imports_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fixture_programs.txt CONTENT "$<TARGET_FILE:imports_fixture>\n")
vesk_import_check(portable_imports_check_catches_a_fixture ${CMAKE_BINARY_DIR}/fixture_programs.txt
                  PASS_REGULAR_EXPRESSION "imports_fixture: imports getrandom, pipe2")
