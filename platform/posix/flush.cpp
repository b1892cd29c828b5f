#include "platform/flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/config.hpp"

namespace platform {

int flush_to_storage(int fd) noexcept {
#if VESK_HAVE_F_FULLFSYNC
  // fsync there stops at the drive, whose cache may still lose the data;
  // F_FULLFSYNC asks the drive too. Some file systems refuse it: fsync then.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace platform
