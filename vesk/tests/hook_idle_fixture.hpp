#pragma once

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hook_idle.hpp"
#include "sentinel.hpp"
#include "spool.hpp"
#include "test_support.hpp"
#include "testkit/child_process.hpp"

namespace vesk::test_support {

inline constexpr std::string_view own_input = R"({"session_id":"test-session"})";
inline constexpr std::string_view old_sentinel = R"({"version":"1.10.9"})";
inline constexpr std::string_view new_sentinel = R"({"version":"1.10.10"})";

// The built stand-in, for the runs that must be real processes.
inline const fs::path vesk_binary = beside_this_program(VESK_BINARY);

// Runs `command` through vesk_exec_with, which first puts the process in
// `state`; a case needs Capability::process_states for it.
inline void run_in_state(testkit::ChildCommand& command, const std::string& state) {
#ifdef VESK_EXEC_WITH
  command.args.insert(command.args.begin(), {state, command.program.string()});
  command.program = VESK_EXEC_WITH;
#else
  (void)command, (void)state;
  ADD_FAILURE() << "no vesk_exec_with in this build";
#endif
}

// Far beyond any run, the spool's busy wait included: a run killed at this
// limit hung. Not a speed check. process_room: what a run may take beyond
// the stop's own deadline, to start and end the process; under Wine that
// alone can take seconds on a busy machine.
#ifdef _WIN32
inline constexpr std::chrono::seconds run_time_limit{60};
inline constexpr std::chrono::seconds process_room{3};
#else
inline constexpr std::chrono::seconds run_time_limit{20};
inline constexpr std::chrono::seconds process_room{2};
#endif

// What one idle stop must leave, as the case tables state it.
enum class Outcome {
  announced,        // one notice, the sentinel names 1.10.10
  announced_again,  // a second notice after one the setup saw, the sentinel names 1.10.10
  told_unrecorded,  // one notice, the sentinel's place exactly as seeded
  left_alone,       // no notice, the sentinel's place exactly as seeded
  reset,            // no notice, the sentinel rewritten to 1.10.10
  settled,          // seeded equal: no notice, the sentinel as seeded
};

using fixtures::hook_env;

inline testkit::ChildCommand hook_idle_command(const fs::path& home, std::string_view input = own_input) {
  return {vesk_binary, {"hook-idle"}, hook_env(home), std::string(input), std::nullopt, run_time_limit};
}

inline testkit::CapturedOutput run_hook_idle_process(const fs::path& home, std::string_view input = own_input) {
  return testkit::run_child(hook_idle_command(home, input));
}

// One idle stop in a private home, run in this process.
class HookIdleTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const auto& [name, value] : hook_env(home_)) env_.set(name, value);
    fixtures::write_changelog(home_);
  }

  int run(std::string_view input = own_input) {
    std::istringstream in{std::string(input)};
    err_.str("");
    return vesk::hook_idle(in, err_);
  }

  void seed_sentinel(std::string_view text) { write_file(vesk::sentinel_path(home_), text); }
  std::string sentinel() const { return read_file(vesk::sentinel_path(home_)); }
  fs::path spool(std::string_view perch) const { return fixtures::spool_db_path(home_, perch); }

  // Any file below veskery with this name, so a stray marker anywhere is seen.
  std::vector<fs::path> files_named(std::string_view name) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(home_ / "veskery")) {
      if (entry.path().filename() == name) found.push_back(entry.path());
    }
    return found;
  }

  void register_live_and_psyche() {
    register_perch(home_, fixtures::live_perch("test-live"));
    register_perch(home_, fixtures::psyche_perch("test-live"));
  }

  ScopedEnv env_;
  std::ostringstream err_;
};

}  // namespace vesk::test_support
