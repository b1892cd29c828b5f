#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "suite/env_guard.hpp"
#include "suite/sandbox.hpp"

namespace suite {

// One scenario block: takes the lock, then a fresh sandbox, then a guard
// pointing KOV_HOME and CLAUDE_PLUGIN_ROOT at it. Members are released in
// reverse order (environment restored, sandbox removed, lock freed) on every
// exit, failures included.
class ScenarioBlock {
 public:
  explicit ScenarioBlock(std::optional<std::string_view> version);
  const Sandbox& sandbox() const { return sandbox_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Sandbox sandbox_;
  EnvGuard guard_;
};

// On SIGINT, SIGTERM, SIGHUP or any other signal that would end the suite
// (testkit::ENDING_SIGNALS) testkit ends the running vesk and what it
// started; the block then running fails and releases its guard and sandbox as
// any failed block does. Once env_lock is free, the suite keeps it (no later
// block starts), writes a note and ends by the same signal, also when the
// signal came during the last scenario; the next scenario's start is not
// reported. Call in main after InitGoogleTest and before any other thread
// starts.
void end_blocks_on_interrupts();

// How long an interrupted block has to release its sandbox and environment.
inline constexpr std::chrono::seconds INTERRUPTED_BLOCK_BOUND{20};

}  // namespace suite
