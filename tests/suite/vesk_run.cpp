#include "suite/vesk_run.hpp"

#include <chrono>
#include <iostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "suite/env_guard.hpp"
#include "suite/files.hpp"
#include "suite/reproducer.hpp"

namespace suite {
namespace {

std::string_view current_scenario() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string_view(info->name()) : std::string_view("(outside a scenario)");
}

// The block's own values of what the guard set, as the child inherits them.
testkit::EnvEdits guarded_environment() {
  testkit::EnvEdits edits;
  for (std::string_view name : GUARDED_VARIABLES) {
    std::string variable(name);
    auto value = testkit::get_env(variable);
    edits.push_back({std::move(variable), std::move(value)});
  }
  return edits;
}

}  // namespace

std::string held_open_note(std::string_view scenario) {
  return fmt::format(
      "NOTE: {}: a process started by vesk kept its stdout or stderr open after vesk exited; the suite stopped "
      "reading {} s after the exit and judged what it had captured.\n",
      scenario, std::chrono::duration_cast<std::chrono::seconds>(testkit::OUTPUT_GRACE).count());
}

VeskRun run_vesk(const VeskCommand& command) {
  const std::string_view scenario = current_scenario();
  const SeedLog* seeded = SeedLog::current();
  const ReproducerRun repeat{scenario,
                             seeded ? seeded->root() : std::filesystem::path(),
                             seeded ? seeded->files() : std::vector<SeededFile>(),
                             guarded_environment(),
                             command.child_command()};
  // On a line of its own, so the script starts below the trace's location.
  VeskRun run{command.output(), fmt::format("\n{}", reproducer_script(repeat))};
  if (run.output.output_held_open) std::cerr << held_open_note(scenario) << std::flush;
  return run;
}

}  // namespace suite
