#pragma once

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#else
#include <sys/types.h>
#endif

namespace platform {

#ifdef _WIN32
// A child's exit on Windows, where its process handle is signalled once it
// has ended and keeps its exit code for as long as the handle is held.

// Waits at most `bound`, or for as long as it runs when there is none; true
// once it has ended. `name` is how errors call it. Throws std::system_error.
bool wait_for_exit(HANDLE process, std::optional<std::chrono::milliseconds> bound, const std::string& name);

// Its exit code once it has ended, else nothing. Exit codes are 32 bits, and
// an NTSTATUS such as 0xC0000005 reads negative. Throws std::system_error.
std::optional<std::int32_t> exit_code(HANDLE process, const std::string& name);

// Ends it at once, with ENDED_EXIT_CODE (platform/containment.hpp); it is
// gone a moment later.
void end_process(HANDLE process) noexcept;
#else
// A descriptor that poll reports (POLLIN or POLLHUP) when a child exits, so a
// poll on the child's pipes can wait for its exit too.

// The caller owns the descriptor; it is not the child's exit, which waitpid
// still collects. Returns -1 with errno set when none can be made (EAGAIN:
// too many children waited on at once): then the caller has to ask waitpid
// now and then.
int open_exit_fd(pid_t child) noexcept;
#endif

}  // namespace platform
