// Runs a program in a state testkit does not set up, by changing ours and then
// exec'ing it (no new process):
//   exec_with stderr-broken PROGRAM ARGS...   stderr a pipe whose reader is gone
//   exec_with stderr-closed PROGRAM ARGS...   no descriptor 2 at all
//   exec_with stdin-closed PROGRAM ARGS...    no descriptor 0 at all
//   exec_with file-size=N PROGRAM ARGS...     no file can grow past N bytes
//   exec_with file-modes PROGRAM ARGS...      root too must heed file modes and sticky folders
//   exec_with umask=OCTAL PROGRAM ARGS...     files are made under that umask
//   exec_with user=NAME PROGRAM ARGS...       as that user, its group alone, root's powers gone
// Exits 77 when the state cannot be made, so the caller can skip.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/file_mode_override.hpp"

namespace {

constexpr int cannot = 77;

bool make(std::string_view state) {
  if (state == "stderr-broken") {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    ::close(ends[0]);
    return ::dup2(ends[1], STDERR_FILENO) == STDERR_FILENO && ::close(ends[1]) == 0;
  }
  if (state == "stderr-closed") return ::close(STDERR_FILENO) == 0;
  if (state == "stdin-closed") return ::close(STDIN_FILENO) == 0;
  if (state.starts_with("file-size=")) {
    const rlim_t bytes = std::strtoull(state.substr(10).data(), nullptr, 10);
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  if (state == "file-modes") return platform::drop_file_mode_override_at_exec();
  if (state.starts_with("user=")) {
    const passwd* user = ::getpwnam(std::string(state.substr(5)).c_str());
    // The group list first: once the user is changed, it may not be.
    return user != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(user->pw_gid) == 0 &&
           ::setuid(user->pw_uid) == 0 && ::getuid() == user->pw_uid;
  }
  if (state.starts_with("umask=")) {
    ::umask(static_cast<mode_t>(std::strtoul(state.substr(6).data(), nullptr, 8)));
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: exec_with STATE PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  if (!make(argv[1])) return cannot;
  ::execv(argv[2], argv + 2);
  return cannot;
}
