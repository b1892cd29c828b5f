#include "testkit/interrupts.hpp"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/wide_text.hpp"
#include "testkit/process_tree.hpp"

namespace testkit {
namespace {

std::atomic<int> received{0};
std::function<void(int)> cleanup;  // set once, before the handler is installed

// What Windows shows for a console program ended by Ctrl+C.
constexpr UINT ended_by_interrupt = 0xC000013A;

int signal_of(DWORD event) {
  if (event == CTRL_C_EVENT) return SIGINT;
#ifdef SIGBREAK
  if (event == CTRL_BREAK_EVENT) return SIGBREAK;
#endif
  return SIGTERM;  // the console closes, the user logs off, the system shuts down
}

// Windows runs this on a thread of its own.
BOOL WINAPI on_console_event(DWORD event) {
  const int signal = signal_of(event);
  {
    // Under the lock a child is started with, so that none starts unseen.
    const auto lock = lock_running_children();
    if (received != 0) return TRUE;  // already ending
    received = signal;
  }
  // Ending a child's job ends what it started too.
  signal_running_children(signal);
  await_running_children();
  try {
    cleanup(signal);
  } catch (...) {
    // Ending matters more than whatever failed here.
  }
  std::fflush(nullptr);
  // Not ExitProcess: that runs the runtime's exit handlers, which wait for
  // locks other threads may hold as they are cut short.
  ::TerminateProcess(::GetCurrentProcess(), ended_by_interrupt);
  return TRUE;
}

}  // namespace

// Windows has no signals; the console's events stand in for them: Ctrl+C
// for SIGINT, Ctrl+Break for SIGBREAK, closing the console, logging off or
// shutting down for SIGTERM. The process then ends with the exit code Windows
// gives a program ended by Ctrl+C.
void handle_interrupts(std::function<void(int signal)> before_dying) {
  cleanup = std::move(before_dying);
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    const DWORD error = ::GetLastError();
    throw platform::win32_error(error, "cannot handle console interrupts");
  }
}

int interrupting_signal() noexcept { return received; }

}  // namespace testkit
