// The integration suite for vesk's version-change behaviour: the entry point,
// the table of scenarios and the scenarios themselves.
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "suite/assertions.hpp"
#include "suite/frame.hpp"
#include "suite/product.hpp"
#include "suite/text.hpp"

namespace {

using namespace suite;

// The stand-in's (and the plugin's) command-line parser, named in messages.
constexpr std::string_view COMMAND_LINE_PARSER = "CLI11";

// ---------------------------------------------------------------------------
// version-remind

void version_remind_rollback_round_trip() {
  auto lock = acquire_env_lock();
  Sandbox sandbox;
  auto guard = EnvGuard::set(sandbox.path(), sandbox.path(), NEW_VERSION);
  write_sentinel(sandbox.path(), "1.10.10");

  const auto run = run_vesk(version_remind_command(sandbox.path(), "1.10.9"));
  SCOPED_TRACE(run.replay);
  const auto& output = run.output;

  ASSERT_TRUE(output.status.success()) << "exit non-zero: " << output.status.describe();
  const auto sentinel = read_sentinel(sandbox.path());
  ASSERT_TRUE(sentinel.has_value()) << "sentinel must exist";
  ASSERT_TRUE(contains(*sentinel, R"("version":"1.10.9")")) << "sentinel rolled back to 1.10.9; got: " << *sentinel;
}

void version_remind_missing_arg_exits_nonzero() {
  auto lock = acquire_env_lock();
  Sandbox sandbox;
  auto guard = EnvGuard::set(sandbox.path(), sandbox.path(), std::nullopt);

  const auto run = run_vesk(version_remind_command(sandbox.path(), std::nullopt));
  SCOPED_TRACE(run.replay);
  const auto& output = run.output;
  const std::string stderr_text = decode_lossy_utf8(output.stderr_bytes);

  ASSERT_FALSE(output.status.success())
      << "missing positional must exit non-zero (" << COMMAND_LINE_PARSER
      << "-emitted); got: " << output.status.describe();
  ASSERT_FALSE(stderr_text.empty()) << COMMAND_LINE_PARSER << " must emit usage / error to stderr";
}

void version_remind_non_semver_exits_1() {
  auto lock = acquire_env_lock();
  Sandbox sandbox;
  auto guard = EnvGuard::set(sandbox.path(), sandbox.path(), std::nullopt);

  const auto run = run_vesk(version_remind_command(sandbox.path(), "not-a-version"));
  SCOPED_TRACE(run.replay);
  const auto& output = run.output;
  const std::string stderr_text = decode_lossy_utf8(output.stderr_bytes);

  ASSERT_EQ(output.status.code_or_minus_one(), 1) << "non-semver arg must exit 1; stderr=" << stderr_text;
  ASSERT_TRUE(contains(ascii_lower(stderr_text), "semver")) << "stderr must mention `semver`; got: " << stderr_text;
  ASSERT_FALSE(read_sentinel(sandbox.path()).has_value()) << "sentinel must not be written on validation failure";
}

// ---------------------------------------------------------------------------
// The table, sorted by name.

enum class ScenarioKind { integration };

struct Scenario {
  std::string_view name;
  ScenarioKind kind;
  bool ignored;
  bool expected_to_fail;
  void (*function)();
};

constexpr std::array scenarios{
    Scenario{"version_remind_missing_arg_exits_nonzero", ScenarioKind::integration, false, false,
             version_remind_missing_arg_exits_nonzero},
    Scenario{"version_remind_non_semver_exits_1", ScenarioKind::integration, false, false,
             version_remind_non_semver_exits_1},
    Scenario{"version_remind_rollback_round_trip", ScenarioKind::integration, false, false,
             version_remind_rollback_round_trip},
};

static_assert(std::is_sorted(scenarios.begin(), scenarios.end(),
                             [](const Scenario& a, const Scenario& b) { return a.name < b.name; }),
              "keep the scenario table sorted by name");

class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(void (*function)()) : function_(function) {}
  void TestBody() override { function_(); }

 private:
  void (*function_)();
};

void register_scenarios() {
  for (const Scenario& scenario : scenarios) {
    // None is expected to fail today; the flag exists so one could be marked.
    static_cast<void>(scenario.expected_to_fail);
    std::string name(scenario.name);
    if (scenario.ignored) name = "DISABLED_" + name;
    testing::RegisterTest("version_changelog", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [function = scenario.function]() -> testing::Test* { return new ScenarioTest(function); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  register_scenarios();
  return RUN_ALL_TESTS();
}
