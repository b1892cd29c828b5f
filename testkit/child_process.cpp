#include "testkit/child_process.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "platform/signal_name.hpp"
#include "testkit/process_tree.hpp"

namespace testkit {

std::string ExitStatus::describe() const {
  if (code) {
    // Windows codes are 32 bits; an NTSTATUS such as 0xC0000005 reads as a
    // negative number and is known by its hex form. POSIX codes are 0 to 255.
    if (*code < 0) return fmt::format("exit status: {} (0x{:08X})", *code, static_cast<std::uint32_t>(*code));
    return fmt::format("exit status: {}", *code);
  }
  if (signal) {
    const std::string name = platform::signal_name(*signal);
    return name.empty() ? fmt::format("signal: {}", *signal) : fmt::format("signal: {} ({})", *signal, name);
  }
  return "unknown exit status";
}

void ChildProcess::look_at_exit() noexcept {
  if (!at_exit_) return;
  stop_leftovers(pid_);
  try {
    at_exit_();
  } catch (...) {
    // The caller's look failed; its leftovers must still run on and be ended.
  }
  resume_leftovers(pid_);
}

CapturedOutput run_child(const ChildCommand& command) { return ChildProcess(command).wait(); }

}  // namespace testkit
