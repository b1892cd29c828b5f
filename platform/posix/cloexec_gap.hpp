#pragma once

#include <shared_mutex>

namespace platform::detail {

// Without pipe2 a pipe is made close-on-exec in two steps, and a child started
// between them inherits its ends and may hold them open long after. Making a
// pipe that way takes this lock shared; starting a child takes it exclusively.
std::shared_mutex& cloexec_gap_lock() noexcept;

// pipe, then FD_CLOEXEC on both ends, without the lock: for a caller that
// holds it already. Returns 0, or -1 with errno set.
int pipe_then_cloexec(int fds[2]) noexcept;

}  // namespace platform::detail
