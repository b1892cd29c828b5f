#include "testkit/interrupts.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <utility>

#include "platform/console_events.hpp"
#include "testkit/process_tree.hpp"

namespace testkit {
namespace {

std::atomic<int> received{0};
std::function<void(int)> cleanup;  // set once, before the handler is installed

// On the thread Windows starts for the event.
void on_interrupt(int signal) {
  {
    // Under the lock a child is started with, so that none starts unseen.
    const auto lock = lock_running_children();
    if (received != 0) return;  // already ending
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
  platform::end_as_interrupted();
}

}  // namespace

// Windows has no signals; the console's events stand in for them
// (platform/console_events.hpp). The process then ends with the exit code
// Windows gives a program ended by Ctrl+C.
void handle_interrupts(std::function<void(int signal)> before_dying) {
  cleanup = std::move(before_dying);
  platform::handle_console_events(on_interrupt);
}

int interrupting_signal() noexcept { return received; }

}  // namespace testkit
