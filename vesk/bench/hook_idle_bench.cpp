// Prints what one `vesk hook-idle` costs the host, next to starting a trivial
// process on the same machine: medians of wall time from spawn to reaped exit.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/child_process.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::CapturedOutput;
using testkit::EnvEdits;

constexpr std::string_view input = R"({"session_id":"bench-session"})";
constexpr std::string_view old_sentinel = R"({"version":"1.10.9"})";
constexpr std::string_view new_sentinel = R"({"version":"1.10.10"})";
constexpr std::string_view changelog =
    "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- Newer.\n\n## [1.10.9] - 2026-05-15\n\n- Older.\n";

// A home as the host leaves it: one live perch of ours, a changelog, a sentinel.
void seed_home(const fs::path& home, std::string_view sentinel) {
  const fs::path perch = home / "veskery" / "bench-perch";
  fs::create_directories(perch);
  testkit::write_file(perch / "ready", "");
  const nlohmann::ordered_json info{{"vesk_id", "bench-perch"}, {"pid", ::getpid()},
                                    {"parent_pid", ::getpid()}, {"mode", "listen"},
                                    {"session_id", "bench-session"}, {"state", "listener"},
                                    {"project_history", nlohmann::json::array()}};
  testkit::write_file(perch / "info.json", info.dump());
  testkit::write_file(home / "CHANGELOG.md", changelog);
  testkit::write_file(home / "last-seen-version.json", sentinel);
}

EnvEdits hook_env(const fs::path& home) {
  return {{"KOV_HOME", home.string()}, {"CLAUDE_PLUGIN_ROOT", home.string()}, {"HOME", home.string()},
          {"KOV_OVERRIDE_PKG_VERSION", "1.10.10"}, {"VESK_ECHO_COMMUNE", std::nullopt}};
}

double run_ms(const fs::path& program, const std::vector<std::string>& args, const EnvEdits& env,
              CapturedOutput& result) {
  const auto start = std::chrono::steady_clock::now();
  result = testkit::run_child({program, args, env, std::string(input), std::nullopt, std::nullopt});
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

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
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 201;
  const std::string vesk = argc > 2 ? argv[2] : VESK_BINARY;
  const std::string trivial = "/bin/true";

  const testkit::TempDir temp_dir("vesk-bench");
  const fs::path& root = temp_dir.path();
  const fs::path equal_home = root / "equal";
  seed_home(equal_home, new_sentinel);

  std::vector<double> trivial_ms, equal_ms, changed_ms;
  CapturedOutput result;
  // Interleaved, so a machine that speeds up or slows down meanwhile weighs on all three alike.
  for (int i = 0; i < runs; ++i) {
    trivial_ms.push_back(run_ms(trivial, {}, {}, result));

    equal_ms.push_back(run_ms(vesk, {"hook-idle"}, hook_env(equal_home), result));
    if (!result.status.success() || !result.stderr_bytes.empty() || testkit::read_file(equal_home / "last-seen-version.json") != new_sentinel) {
      fail("the equal-version run did not stay quiet", result);
    }

    const fs::path changed_home = root / ("changed-" + std::to_string(i));
    seed_home(changed_home, old_sentinel);
    changed_ms.push_back(run_ms(vesk, {"hook-idle"}, hook_env(changed_home), result));
    if (!result.status.success() || testkit::read_file(changed_home / "last-seen-version.json") != new_sentinel) {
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
