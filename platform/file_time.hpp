#pragma once

#include <sys/stat.h>

#include <ctime>

#include "platform/config.hpp"

namespace platform {

// The modification time of a stat result, to the nanosecond where the system keeps it.
inline timespec modification_time(const struct stat& st) noexcept {
#if VESK_HAVE_STAT_MTIM
  return st.st_mtim;
#elif VESK_HAVE_STAT_MTIMESPEC
  return st.st_mtimespec;
#else
  return {st.st_mtime, 0};
#endif
}

}  // namespace platform
