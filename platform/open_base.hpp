#pragma once

#include <fcntl.h>

#include "platform/config.hpp"

namespace platform {

// Access flag for a folder opened only as the base of further opens (openat,
// fstatat, fchdir). O_PATH needs no read permission on the folder; where it is
// missing O_RDONLY stands in, which needs read permission, so a folder one may
// enter but not list cannot be held there.
#if VESK_HAVE_O_PATH
inline constexpr int OPEN_AS_BASE = O_PATH;
#else
inline constexpr int OPEN_AS_BASE = O_RDONLY;
#endif

}  // namespace platform
