/*
 * Wraps the platform's close-on-exec pipe: failure throws with errno, success gives each end its
 * own owner.
 */
#include "testkit/unique_fd.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/pipe.hpp"

namespace testkit {

Pipe make_pipe() {
  std::array<int, 2> fds{};
  if (platform::pipe_cloexec(fds.data()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace testkit
