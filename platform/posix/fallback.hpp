#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/spawn.hpp"

// The variants that need nothing beyond POSIX. They are built everywhere, so
// their tests run in every build, and the facilities fall back to them where
// the system offers nothing better.
namespace platform::fallback {

int pipe_cloexec(int fds[2]) noexcept;

std::string signal_name(int signal);

// Reads `size` bytes from `device`. False with errno set (0 at a short read).
bool random_bytes_from_device(void* buffer, std::size_t size, const char* device = "/dev/urandom") noexcept;

// The executable a shell started as `argv0` from `start_dir` with PATH
// `search_path`: a name with a slash is taken from `start_dir`, a bare name
// is searched in PATH as execvp does. On failure sets `ec`.
std::filesystem::path executable_from_argv0(std::string_view argv0, const std::filesystem::path& start_dir,
                                            std::string_view search_path, std::error_code& ec);

// platform::spawn by fork, chdir and execve, for systems whose posix_spawn
// cannot change the child's working folder.
int spawn_by_fork(pid_t& pid, const char* program, const posix_spawnattr_t& attr, ChildStdio stdio,
                  const char* working_dir, char* const argv[], char* const envp[]) noexcept;

// spawn_by_fork with `fork_call` for fork(), for a process that may make
// only async-signal-safe calls (the init of a PID namespace, cloned from a
// threaded process), where fork() would take locks another thread held.
int spawn_by(pid_t (*fork_call)(), pid_t& pid, const char* program, const posix_spawnattr_t& attr, ChildStdio stdio,
             const char* working_dir, char* const argv[], char* const envp[]) noexcept;

// Closes each descriptor from `lowest` up to, not including, `limit`, one
// call each; async-signal-safe, for a forked child.
void close_descriptors_from(int lowest, int limit) noexcept;

// platform::open_exit_fd by a SIGCHLD handler that finds which of the
// children waited on have ended. Installed with the first call; a handler
// that was there before is still called after ours.
int open_exit_fd_by_sigchld(pid_t child) noexcept;

}  // namespace platform::fallback
