#include "platform/child_exit.hpp"

#include <algorithm>

#include "platform/containment.hpp"
#include "platform/wide_text.hpp"

namespace platform {

bool wait_for_exit(HANDLE process, std::optional<std::chrono::milliseconds> bound, const std::string& name) {
  // A bound past what one wait takes is waited for as long as it runs.
  constexpr long long longest = INFINITE - 1;
  const DWORD timeout =
      bound && bound->count() <= longest ? static_cast<DWORD>(std::max<long long>(bound->count(), 0)) : INFINITE;
  const DWORD waited = ::WaitForSingleObject(process, timeout);
  if (waited == WAIT_FAILED) throw win32_error(::GetLastError(), "cannot wait for " + name);
  return waited == WAIT_OBJECT_0;
}

std::optional<std::int32_t> exit_code(HANDLE process, const std::string& name) {
  // Only an ended process is signalled: its exit code may be 259, STILL_ACTIVE.
  if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    throw win32_error(::GetLastError(), "cannot read the exit code of " + name);
  }
  return static_cast<std::int32_t>(code);
}

void end_process(HANDLE process) noexcept { ::TerminateProcess(process, ENDED_EXIT_CODE); }

}  // namespace platform
