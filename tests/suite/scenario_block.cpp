#include "suite/scenario_block.hpp"

#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "platform/poll_until.hpp"
#include "suite/env_lock.hpp"
#include "testkit/interrupts.hpp"

namespace suite {

namespace {

// env_lock for a new block; once the suite is ending by a signal, no new block
// starts: the lock goes to the handler, and this thread waits for the end.
std::unique_lock<std::mutex> lock_for_a_block() {
  auto lock = acquire_env_lock();
  if (testkit::interrupting_signal() != 0) {
    lock.unlock();
    testkit::await_interrupt_handler();
  }
  return lock;
}

// A signal during the last scenario: the tests are over, yet the suite must
// not exit with its own status before the handler has written its note and
// ended it by that signal.
class AwaitInterruptHandler : public testing::Environment {
 public:
  void TearDown() override { testkit::await_interrupt_handler(); }
};

// Once the suite is ending by a signal, the next scenario waits for the end
// before its start is reported, so no scenario seems to start after it.
class HoldScenarioStarts : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { testkit::await_interrupt_handler(); }
};

}  // namespace

ScenarioBlock::ScenarioBlock(std::optional<std::string_view> version)
    : lock_(lock_for_a_block()), sandbox_(), guard_(EnvGuard::set(sandbox_.path(), sandbox_.path(), version)) {}

void end_blocks_on_interrupts() {
  testing::AddGlobalTestEnvironment(new AwaitInterruptHandler);  // gtest owns it
  // Ahead of the result printer, which reports a start as it is told.
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  listeners.Append(new HoldScenarioStarts);
  if (printer != nullptr) listeners.Append(printer);
  testkit::handle_interrupts([](int signal) {
    const std::string name = testkit::signal_name(signal);
    const auto give_up = std::chrono::steady_clock::now() + INTERRUPTED_BLOCK_BOUND;
    // Held until the process ends, so that no block starts after this one.
    static std::unique_lock<std::mutex> kept;
    platform::poll_until(give_up, platform::every(std::chrono::milliseconds(10)),
                         [] { return static_cast<bool>(kept = try_acquire_env_lock()); });
    if (kept) {
      std::cerr << "NOTE: the suite received " << name << ": it ended the running vesk and what that started, "
                << "removed the sandbox and restored its environment, and now ends by " << name << ".\n";
    } else {
      std::cerr << "NOTE: the suite received " << name << ": it ended the running vesk and what that started, but "
                << "the running block did not release its sandbox and environment within "
                << INTERRUPTED_BLOCK_BOUND.count() << " s; it now ends by " << name << ".\n";
    }
    std::cerr << std::flush;
  });
}

}  // namespace suite
