#include "platform/process_alive.hpp"

#include <windows.h>

namespace platform {

bool process_alive(std::int64_t pid) noexcept {
  if (pid <= 0 || pid > 0xFFFFFFFF) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Denied: a process of another user, running.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // A handle alone proves nothing: Wine hands one out for a process that has exited.
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

std::int64_t own_process_id() noexcept { return ::GetCurrentProcessId(); }

}  // namespace platform
