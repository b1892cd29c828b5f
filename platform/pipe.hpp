#pragma once

// A pipe whose ends no program this process execs inherits.
namespace platform {

// Fills `fds` with the read end and the write end, both close-on-exec.
// Returns 0, or -1 with errno set.
int pipe_cloexec(int fds[2]) noexcept;

}  // namespace platform
