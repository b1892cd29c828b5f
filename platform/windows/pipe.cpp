#include "platform/pipe.hpp"

#include <fcntl.h>
#include <io.h>

namespace platform {

int pipe_cloexec(int fds[2]) noexcept {
  // Not inheritable: a child gets only the handles it is given by name.
  return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT);
}

}  // namespace platform
