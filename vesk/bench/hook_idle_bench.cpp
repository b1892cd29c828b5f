// Prints what one `vesk hook-idle` costs the host, next to starting a trivial
// process on the same machine: medians of wall time from spawn to reaped exit.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/home.hpp"
#include "testkit/child_process.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::CapturedOutput;
using testkit::EnvEdits;

// Names the same session that seed_home registers for its perch, so the two strings have to change
// together.
constexpr std::string_view input = R"({"session_id":"bench-session"})";
const std::string old_sentinel = fixtures::sentinel_json(fixtures::OLD_VERSION);
const std::string new_sentinel = fixtures::sentinel_json(fixtures::NEW_VERSION);

// A home as the host leaves it: one live perch of ours, a changelog, a sentinel.
void seed_home(const fs::path& home, std::string_view sentinel) {
  fixtures::register_perch(home, {"bench-perch", "bench-session"});
  fixtures::write_changelog(home);
  testkit::write_file(fixtures::sentinel_path(home), sentinel);
}

// The clock is monotonic and covers spawning, feeding the input and reaping. The output goes back
// through result, so the caller's checks on it stay outside the measured time.
double run_ms(const fs::path& program, const std::vector<std::string>& args, const EnvEdits& env,
              CapturedOutput& result) {
  const auto start = std::chrono::steady_clock::now();
  result = testkit::run_child({program, args, env, std::string(input), std::nullopt, std::nullopt});
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes its own copy because it sorts. The middle is index size / 2: 100 for 201 values, and the
// upper of the two middle ones for an even count, so {1, 2, 3, 4} gives 3. The list must not be
// empty, which main ensures by making at least one run.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void fail(const std::string& what, const CapturedOutput& result) {
  std::cerr << "vesk_bench: " << what << "; stderr: " << result.stderr_bytes << '\n';
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is no number; max lifts that and negative counts to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 201;
  const std::string vesk = argc > 2 ? argv[2] : VESK_BINARY;
  const std::string trivial = "/bin/true";

  const testkit::TempDir temp_dir("vesk-bench");
  const fs::path& root = temp_dir.path();
  // One home serves all equal-version runs, since such a run must leave the sentinel as it was;
  // the check in the loop holds it to that.
  const fs::path equal_home = root / "equal";
  seed_home(equal_home, new_sentinel);

  std::vector<double> trivial_ms, equal_ms, changed_ms;
  CapturedOutput result;
  // Interleaved, so a machine that speeds up or slows down meanwhile weighs on all three alike.
  for (int i = 0; i < runs; ++i) {
    trivial_ms.push_back(run_ms(trivial, {}, {}, result));

    equal_ms.push_back(run_ms(vesk, {"hook-idle"}, fixtures::hook_env(equal_home), result));
    if (!result.status.success() || !result.stderr_bytes.empty() || testkit::read_file(fixtures::sentinel_path(equal_home)) != new_sentinel) {
      fail("the equal-version run did not stay quiet", result);
    }

    // A version-change run moves the sentinel to the new version, so a second run in the same home
    // would take the equal path. Hence a fresh home each time, seeded before the clock starts and
    // removed after it stops.
    const fs::path changed_home = root / ("changed-" + std::to_string(i));
    seed_home(changed_home, old_sentinel);
    changed_ms.push_back(run_ms(vesk, {"hook-idle"}, fixtures::hook_env(changed_home), result));
    if (!result.status.success() || testkit::read_file(fixtures::sentinel_path(changed_home)) != new_sentinel) {
      fail("the version-change run did not announce", result);
    }
    fs::remove_all(changed_home);
  }

  const double base = median(trivial_ms);
  std::cout << fmt::format("{}: median wall time of {} runs each, spawn to exit\n", fs::proximate(vesk).string(), runs);
  for (const auto& [label, values] : {std::pair{"trivial process (" + trivial + ")", &trivial_ms},
                                      std::pair{std::string("hook-idle, versions equal"), &equal_ms},
                                      std::pair{std::string("hook-idle, version changed"), &changed_ms}}) {
    const double ms = median(*values);
    std::cout << fmt::format("  {:<32} {:7.2f} ms  {:5.2f}x\n", label, ms, ms / base);
  }
  return 0;
}
