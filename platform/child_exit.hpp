#pragma once

#include <sys/types.h>

// A descriptor that becomes readable when a child exits, so a poll on the
// child's pipes can wait for its exit too.
namespace platform {

// The caller owns the descriptor. Returns -1 with errno set where the system
// offers none (ENOSYS): then the caller has to ask waitpid now and then.
int open_exit_fd(pid_t child) noexcept;

}  // namespace platform
