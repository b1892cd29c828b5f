#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process_id.hpp"
#include "platform/unique_handle.hpp"
#else
#include <spawn.h>
#include <sys/types.h>
#endif

namespace platform {

#ifdef _WIN32

// The handles a child gets as its standard input, output and error; each
// must be inheritable.
struct ChildStdio {
  HANDLE in;
  HANDLE out;
  HANDLE err;
};

struct SpawnedChild {
  UniqueHandle process;
  process_id pid = 0;
};

// Starts `program` with `argv` (its first entry the name the child sees),
// the "NAME=value" entries of `environment`, `stdio` as its standard handles
// and no other handle of ours and, unless empty, `working_dir` as its working
// folder. It runs only once it is in `job`, so that nothing it starts
// escapes (a null `job` leaves it in ours, where a child starts), and in a console of its own without a window, so that its console
// events miss us. `name` is how errors call it. Throws std::system_error:
// E2BIG for a command line Windows would not take whole, else the Win32 error.
SpawnedChild spawn(const std::wstring& program, const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const std::wstring& working_dir,
                   ChildStdio stdio, HANDLE job, const std::string& name);

// From now on neither this process nor a child it starts, which inherits its
// error mode, stops on a dialog for a crash, a failing disk or a missing file.
void no_error_dialogs() noexcept;

#else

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

#endif

}  // namespace platform
