#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace platform {

// The descriptors a child gets as its standard input, output and error.
struct ChildStdio {
  int in;
  int out;
  int err;
};

// Starts `program` (no PATH search, no shell) with `argv` and `envp`, the
// signal and process-group settings of `attr`, `stdio` as its descriptors 0
// to 2 and, unless null, `working_dir` as its working folder. Returns 0 and
// sets `pid`, or an errno value, as posix_spawn does; a program that cannot
// be executed is reported here, not as the child's exit.
int spawn(pid_t& pid, const char* program, const posix_spawnattr_t& attr, ChildStdio stdio,
          const char* working_dir, char* const argv[], char* const envp[]) noexcept;

}  // namespace platform
