/*
 * Checks how environment variables decide the running version, the plugin root and the state
 * folder. Each of the three tables gives the variables' values and the expected answer; a test
 * body applies them through a ScopedEnv and makes one call. An empty optional stands for an unset
 * variable, which keeps it distinct from one set to the empty string, although both must lead to
 * the same fallback.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "settings.hpp"
#include "test_support.hpp"

namespace {

struct OverrideCase {
  std::string name;
  std::optional<std::string> value;  // nothing: the variable is unset
  std::string running;
};

void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class RunningVersionTest : public testing::TestWithParam<OverrideCase> {};

// A set but empty override is no version: it falls back like an unset one.
TEST_P(RunningVersionTest, OverrideOrBuiltIn) {
  vesk::test_support::ScopedEnv env;
  env.set("KOV_OVERRIDE_PKG_VERSION", GetParam().value);
  EXPECT_EQ(vesk::running_version(), GetParam().running);
}

// VESK_BUILTIN_VERSION is a macro that the build has to supply. The "set" row expects the override
// back unchanged, pre-release part included.
INSTANTIATE_TEST_SUITE_P(
    Table, RunningVersionTest,
    testing::Values(OverrideCase{"unset", std::nullopt, VESK_BUILTIN_VERSION},
                    OverrideCase{"empty", "", VESK_BUILTIN_VERSION},
                    OverrideCase{"set", "2.0.0-rc.1", "2.0.0-rc.1"}),
    [](const testing::TestParamInfo<OverrideCase>& row) { return row.param.name; });

struct PluginRootCase {
  std::string name;
  std::optional<std::string> value;  // nothing: the variable is unset
  std::optional<std::filesystem::path> root;
};

void PrintTo(const PluginRootCase& c, std::ostream* os) { *os << c.name; }

class PluginRootTest : public testing::TestWithParam<PluginRootCase> {};

// Set but empty is no root, as unset is: never the working folder.
TEST_P(PluginRootTest, TakesOnlyANonEmptyValue) {
  vesk::test_support::ScopedEnv env;
  env.set("CLAUDE_PLUGIN_ROOT", GetParam().value);
  // Both sides are optionals, so an engaged but empty path would not equal nullopt: the "empty"
  // row fails if the value is merely passed through.
  EXPECT_EQ(vesk::plugin_root(), GetParam().root);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginRootTest,
    testing::Values(PluginRootCase{"unset", std::nullopt, std::nullopt},
                    PluginRootCase{"empty", "", std::nullopt},
                    PluginRootCase{"set", "/opt/plugin", std::filesystem::path("/opt/plugin")}),
    [](const testing::TestParamInfo<PluginRootCase>& row) { return row.param.name; });

// Where the state lives: KOV_HOME, else (on Windows) USERPROFILE's .kov,
// else HOME's; a set but empty variable counts as unset.
struct HomeCase {
  std::string name;
  // Rows fill these by position, in this order, which is also the order of precedence on Windows.
  std::optional<std::string> kov_home, user_profile, home;
  std::optional<std::filesystem::path> found;
};

void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class HomeDirTest : public testing::TestWithParam<HomeCase> {};

TEST_P(HomeDirTest, TakesTheFirstNonEmptyPlace) {
  vesk::test_support::ScopedEnv env;
  // All three are set or unset for each row, so that a value from the machine running the tests
  // cannot decide the result.
  env.set("KOV_HOME", GetParam().kov_home);
  env.set("USERPROFILE", GetParam().user_profile);
  env.set("HOME", GetParam().home);
  EXPECT_EQ(vesk::home_dir(), GetParam().found);
}

#ifdef _WIN32
// Lets one table serve both platforms: rows whose answer hangs on USERPROFILE pick their
// expectation by this constant.
constexpr bool PROFILE_COUNTS = true;
#else
constexpr bool PROFILE_COUNTS = false;
#endif
// The two fallbacks get ".kov" appended, whereas KOV_HOME is taken as it stands: "/k" gives "/k",
// not "/k/.kov".
const std::filesystem::path profile_kov = std::filesystem::path("C:/Users/me") / ".kov";
const std::filesystem::path home_kov = std::filesystem::path("/home/me") / ".kov";

// With only USERPROFILE set, Windows finds C:/Users/me/.kov and other platforms find nothing. In
// the "empty_kov_home" row both fallbacks are set, so it also shows that the profile goes before
// HOME on Windows and is ignored elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Table, HomeDirTest,
    testing::Values(HomeCase{"kov_home_first", "/k", "C:/Users/me", "/home/me", std::filesystem::path("/k")},
                    HomeCase{"empty_kov_home", "", "C:/Users/me", "/home/me", PROFILE_COUNTS ? profile_kov : home_kov},
                    HomeCase{"profile_unset", std::nullopt, std::nullopt, "/home/me", home_kov},
                    HomeCase{"profile_empty", std::nullopt, "", "/home/me", home_kov},
                    HomeCase{"profile_only", std::nullopt, "C:/Users/me", std::nullopt,
                             PROFILE_COUNTS ? std::optional(profile_kov) : std::nullopt},
                    HomeCase{"home_empty", std::nullopt, std::nullopt, "", std::nullopt},
                    HomeCase{"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<HomeCase>& row) { return row.param.name; });

}  // namespace
