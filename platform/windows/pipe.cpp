/*
 * Makes pipes for this process and its children, and moves bytes through them with blocking calls.
 * A thread that will read can publish its own handle through current_thread, so that another can
 * break its wait with cancel_blocked_read; read_pipe then reports an end, not a failure.
 */
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "platform/wide_text.hpp"

namespace platform {

int pipe_cloexec(int fds[2]) noexcept {
  // Not inheritable: a child gets only the handles it is given by name.
  return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT);
}

ChildPipe make_child_pipe(ChildEnd child_end) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inheritable, 0)) throw win32_error(::GetLastError(), "cannot create a pipe");
  const bool child_reads = child_end == ChildEnd::reads;
  ChildPipe ends;
  ends.ours.reset(child_reads ? write : read);
  ends.childs.reset(child_reads ? read : write);
  // Both ends were created inheritable. A child that inherited our write end would keep its own
  // input open and never see it end.
  if (!::SetHandleInformation(ends.ours.get(), HANDLE_FLAG_INHERIT, 0)) {
    throw win32_error(::GetLastError(), "cannot keep a pipe's end from being inherited");
  }
  return ends;
}

PipeRead read_pipe(HANDLE pipe, char* buffer, std::size_t size) noexcept {
  DWORD n = 0;
  const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
  if (::ReadFile(pipe, buffer, asked, &n, nullptr)) return {n, false};
  // The last writer closed its end, or the read was cancelled: the end.
  const DWORD error = ::GetLastError();
  return {0, error != ERROR_BROKEN_PIPE && error != ERROR_OPERATION_ABORTED};
}

bool write_pipe(HANDLE pipe, std::string_view bytes) noexcept {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // At most 1 MiB a call: 2.5 MiB takes at least three writes, and a short write resumes after
    // the n bytes taken.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1 << 20));
    DWORD n = 0;
    if (!::WriteFile(pipe, bytes.data() + written, chunk, &n, nullptr)) return false;
    written += n;
  }
  return true;
}

UniqueHandle current_thread() noexcept {
  HANDLE thread = nullptr;
  // GetCurrentThread gives a pseudo handle that means whichever thread uses it; the duplicate
  // names this thread everywhere.
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle();
  }
  return UniqueHandle(thread);
}

// Reaches just an operation already pending; a read begun afterwards still blocks.
void cancel_blocked_read(HANDLE thread) noexcept { ::CancelSynchronousIo(thread); }

}  // namespace platform
