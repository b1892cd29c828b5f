#pragma once

#include "platform/unique_fd.hpp"

// The descriptor owner both sides share, and a pipe of two.
namespace testkit {

using platform::UniqueFd;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends close-on-exec. Throws std::system_error.
Pipe make_pipe();

}  // namespace testkit
