#pragma once

#include <sys/types.h>

// A descriptor that poll reports (POLLIN or POLLHUP) when a child exits, so a
// poll on the child's pipes can wait for its exit too.
namespace platform {

// The caller owns the descriptor; it is not the child's exit, which waitpid
// still collects. Returns -1 with errno set when none can be made (EAGAIN:
// too many children waited on at once): then the caller has to ask waitpid
// now and then.
int open_exit_fd(pid_t child) noexcept;

}  // namespace platform
