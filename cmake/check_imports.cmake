# Fails when a program imports, from a shared library, a function that only
# some systems offer. Run as
#   cmake -DNM=<nm> -DPROGRAM_LIST=<file, one program per line> -P check_imports.cmake
# A program without a dynamic symbol table fails too: linked statically, it
# would pass without proving anything.
cmake_minimum_required(VERSION 3.25)

set(linux_only_functions
    capget capset close_range getrandom pidfd_open pipe2 posix_spawn_file_actions_addchdir_np
    posix_spawn_file_actions_addclosefrom_np prctl sigabbrev_np syscall)

file(STRINGS "${PROGRAM_LIST}" programs)
if(NOT programs)
  message(FATAL_ERROR "no programs listed in ${PROGRAM_LIST}")
endif()
set(failures "")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${NM}" -D --undefined-only "${program}"
                  OUTPUT_VARIABLE symbols ERROR_VARIABLE problem RESULT_VARIABLE status)
  string(REGEX MATCHALL "[^\n]*U [^\n]+" imports "${symbols}")
  if(NOT status EQUAL 0 OR NOT imports)
    list(APPEND failures "${program}: no imports to read (${NM}: ${problem})")
    continue()
  endif()
  set(forbidden "")
  foreach(line IN LISTS imports)
    string(REGEX REPLACE "^ *U ([^@ ]+).*$" "\\1" name "${line}")
    if(name IN_LIST linux_only_functions)
      list(APPEND forbidden ${name})
    endif()
  endforeach()
  if(forbidden)
    list(SORT forbidden)
    list(JOIN forbidden ", " names)
    list(APPEND failures "${program}: imports ${names}")
  endif()
endforeach()
# One line each, unwrapped, so that a test can match it.
foreach(failure IN LISTS failures)
  message(NOTICE "${failure}")
endforeach()
if(failures)
  message(FATAL_ERROR "programs import Linux-only functions")
endif()
list(LENGTH programs count)
message(STATUS "${count} programs import none of: ${linux_only_functions}")
