#include "platform/console_events.hpp"

#include <windows.h>

#include <atomic>
#include <csignal>

#include "platform/wide_text.hpp"

namespace platform {
namespace {

std::atomic<void (*)(int)> installed{nullptr};

int signal_of(DWORD event) noexcept {
  if (event == CTRL_C_EVENT) return SIGINT;
#ifdef SIGBREAK
  if (event == CTRL_BREAK_EVENT) return SIGBREAK;
#endif
  return SIGTERM;  // the console closes, the user logs off, the system shuts down
}

BOOL WINAPI on_console_event(DWORD event) {
  if (const auto handler = installed.load(); handler != nullptr) handler(signal_of(event));
  return TRUE;
}

}  // namespace

void handle_console_events(void (*handler)(int signal)) {
  installed = handler;
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    throw win32_error(::GetLastError(), "cannot handle console interrupts");
  }
}

void end_as_interrupted() noexcept {
  ::TerminateProcess(::GetCurrentProcess(), ENDED_BY_INTERRUPT_CODE);
  // Not reached: a process cannot outlive its own termination.
  ::ExitProcess(ENDED_BY_INTERRUPT_CODE);
}

}  // namespace platform
