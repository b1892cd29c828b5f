#pragma once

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
  const std::filesystem::path& path() const { return sandbox_.path(); }

 private:
  std::unique_lock<std::mutex> lock_;
  Sandbox sandbox_;
  EnvGuard guard_;
};

}  // namespace suite
