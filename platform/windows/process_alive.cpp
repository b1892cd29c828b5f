#include "platform/process_alive.hpp"

#include <windows.h>

namespace platform {

bool process_alive(std::int64_t pid) noexcept {
  if (pid <= 0 || pid > 0xFFFFFFFF) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // Denied: a process of another user, running.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // A handle alone proves nothing (it outlives the process), and neither does
  // the exit code: a process may end with 259, STILL_ACTIVE. Only an ended
  // process is signalled; a wait that fails proves nothing either way.
  const DWORD waited = ::WaitForSingleObject(process, 0);
  ::CloseHandle(process);
  return waited != WAIT_OBJECT_0;
}

std::int64_t own_process_id() noexcept { return ::GetCurrentProcessId(); }

}  // namespace platform
