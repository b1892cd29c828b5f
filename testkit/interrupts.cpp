/*
 * Gives signals a printable name, and parks the calling thread in endless sleeps once a signal is
 * being handled; otherwise it returns at once.
 */
#include "testkit/interrupts.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/signal_name.hpp"

namespace testkit {

std::string signal_name(int signal) {
  std::string name = platform::signal_name(signal);
  return name.empty() ? fmt::format("signal {}", signal) : name;
}

void await_interrupt_handler() noexcept {
  if (interrupting_signal() == 0) return;
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace testkit
