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
  EXPECT_EQ(vesk::plugin_root(), GetParam().root);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginRootTest,
    testing::Values(PluginRootCase{"unset", std::nullopt, std::nullopt},
                    PluginRootCase{"empty", "", std::nullopt},
                    PluginRootCase{"set", "/opt/plugin", std::filesystem::path("/opt/plugin")}),
    [](const testing::TestParamInfo<PluginRootCase>& row) { return row.param.name; });

}  // namespace
