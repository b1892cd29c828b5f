#pragma once

#ifdef _WIN32
#include <cstdint>
#else
#include <sys/types.h>
#endif

namespace platform {

// A process's number as the system gives it: pid_t on POSIX, the 32-bit
// process id (DWORD) on Windows.
#ifdef _WIN32
using process_id = std::uint32_t;
#else
using process_id = pid_t;
#endif

}  // namespace platform
