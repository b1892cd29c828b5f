#include "platform/process_alive.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace platform {

bool process_alive(std::int64_t pid) noexcept {
  // 0 or a negative id would make kill() ask about a whole process group.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::int64_t own_process_id() noexcept { return ::getpid(); }

}  // namespace platform
