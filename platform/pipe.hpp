#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstddef>
#include <string_view>

#include "platform/unique_handle.hpp"
#endif

// A pipe whose ends no program this process execs inherits.
namespace platform {

// Fills `fds` with the read end and the write end, both close-on-exec.
// Returns 0, or -1 with errno set.
int pipe_cloexec(int fds[2]) noexcept;

#ifdef _WIN32
// A pipe to one child's standard handle: our end, which no child inherits,
// and the child's, inheritable, for spawn() to hand on. Ours must let go of
// the child's end once it is started, or our reads never see the end.
struct ChildPipe {
  UniqueHandle ours;
  UniqueHandle childs;
};
enum class ChildEnd { reads, writes };

// Throws std::system_error.
ChildPipe make_child_pipe(ChildEnd child_end);

// One read's outcome: no bytes is the end of the stream, which is also what
// a cancelled read gives; `failed` is any other error, the stream's bytes
// then not to be trusted.
struct PipeRead {
  std::size_t bytes = 0;
  bool failed = false;
};

// Blocks until some bytes arrive, every writer has closed its end, or
// cancel_blocked_read cuts the read short.
PipeRead read_pipe(HANDLE pipe, char* buffer, std::size_t size) noexcept;

// Writes all of `bytes`, or stops once nobody holds the read end any more;
// false then.
bool write_pipe(HANDLE pipe, std::string_view bytes) noexcept;

// The calling thread, for another to cancel its blocked reads with; null when
// no handle can be had.
UniqueHandle current_thread() noexcept;

// Cuts short the read `thread` is blocked in; one that is not yet in a read
// misses it, so the caller repeats it until the reader is seen done.
void cancel_blocked_read(HANDLE thread) noexcept;
#endif

}  // namespace platform
