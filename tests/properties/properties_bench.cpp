// Prints how many vesk runs per second the properties make, and what the
// properties' frame (lock, sandbox, guard, seeding, readers, checks) costs
// per run as a ratio to the bare vesk run in the same home. Run by
// scripts/bench.sh, never by the tests: figures, not verdicts.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <rapidcheck.h>

#include "cases.hpp"
#include "checks.hpp"
#include "platform/own_executable.hpp"
#include "suite/sandbox.hpp"
#include "testkit/child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  platform::note_argv0(argv[0]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 201;
  // The homes of one_row_per_change, from a fixed seed, at RapidCheck's largest size.
  std::vector<properties::Home> homes;
  rc::Random random(20270103);
  for (int i = 0; i < runs; ++i) homes.push_back(properties::change_home()(random.split(), 100).value());

  std::vector<double> cases, bare;
  const auto all_cases = Clock::now();
  for (const properties::Home& home : homes) {
    const auto start = Clock::now();
    if (const auto failed = properties::one_row_per_change(home)) {
      std::cerr << "properties_bench: the property failed: " << failed->expectation << "\n";
      return 1;
    }
    cases.push_back(ms_since(start));
  }
  const double all_cases_ms = ms_since(all_cases);
  for (const properties::Home& home : homes) {
    // Only the run is timed, in a home seeded as the case seeds it.
    const suite::Sandbox sandbox;
    properties::seed(home, sandbox.path());
    const testkit::ChildCommand command = properties::hook_command(home, sandbox.path()).child_command();
    const auto start = Clock::now();
    const auto output = testkit::run_child(command);
    bare.push_back(ms_since(start));
    if (!output.status.success()) {
      std::cerr << "properties_bench: vesk failed: " << output.status.describe() << "\n";
      return 1;
    }
  }
  const double case_ms = median(cases), bare_ms = median(bare);
  std::cout << fmt::format("{} cases of one_row_per_change, one vesk run each\n", runs)
            << fmt::format("vesk runs per second through the properties: {:.1f}\n", runs / (all_cases_ms / 1000))
            << fmt::format("one case: median {:.2f} ms; a bare vesk run in the same home: median {:.2f} ms\n", case_ms,
                           bare_ms)
            << fmt::format("the properties' own overhead per run: {:.2f} ms, {:.2f} times a bare vesk run\n",
                           case_ms - bare_ms, (case_ms - bare_ms) / bare_ms);
  return 0;
}
