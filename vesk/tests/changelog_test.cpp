#include "changelog.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using vesk::testing::six_entry_changelog;
using vesk::testing::with_crlf;

struct StepCase {
  std::string name;
  std::string text;
  std::string old_version;
  std::string new_version;
  int step_count;
  std::string old_date;
  std::string new_date;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ChangelogStepTest : public testing::TestWithParam<StepCase> {};

TEST_P(ChangelogStepTest, CountsAndDates) {
  const StepCase& c = GetParam();
  const vesk::ChangelogStep step = vesk::changelog_step(c.text, c.old_version, c.new_version);
  EXPECT_EQ(step.step_count, c.step_count);
  EXPECT_EQ(step.old_date, c.old_date);
  EXPECT_EQ(step.new_date, c.new_date);
}

const std::string six(six_entry_changelog);
const std::string one_entry = "# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ChangelogStepTest,
    testing::Values(
        StepCase{"one_step", six, "1.10.9", "1.10.10", 1, "2026-05-15", "2026-05-16"},
        StepCase{"five_steps", six, "1.10.5", "1.10.10", 5, "2026-05-11", "2026-05-16"},
        StepCase{"between_older_entries", six, "1.10.7", "1.10.8", 1, "2026-05-13", "2026-05-14"},
        StepCase{"new_missing_floors_to_one", one_entry, "1.10.9", "1.10.10", 1, "2026-05-15", ""},
        StepCase{"empty_text_floors_to_one", "", "1.10.9", "1.10.10", 1, "", ""},
        StepCase{"crlf", with_crlf(six_entry_changelog), "1.10.5", "1.10.10", 5, "2026-05-11",
                 "2026-05-16"},
        // History trimmed below the old version: every entry from the new one down.
        StepCase{"old_missing_counts_to_the_end", six, "1.9.0", "1.10.10", 6, "", "2026-05-16"},
        StepCase{"downgrade_floors_to_one", six, "1.10.10", "1.10.9", 1, "2026-05-16", "2026-05-15"},
        StepCase{"odd_headings_are_not_entries",
                 "## [Unreleased]\n\n"
                 "### [1.10.10] - 2026-01-01\n"
                 "##[1.10.10] - 2026-01-02\n"
                 "## 1.10.10 - 2026-01-03\n"
                 "## [1.10.10]   -   2026-05-16   \n"
                 "text ## [1.10.8] - 2026-01-04\n"
                 "## [1.10.9] - not a date\n",
                 "1.10.9", "1.10.10", 1, "", "2026-05-16"},
        StepCase{"heading_without_date", "## [1.10.10]\n## [1.10.9] - 2026-05-15", "1.10.9",
                 "1.10.10", 1, "2026-05-15", ""},
        StepCase{"markup_in_date_is_dropped", "## [1.10.10] - <b>2026-05-16</b>\n## [1.10.9]\n",
                 "1.10.9", "1.10.10", 1, "", ""}));

using ReadChangelogTest = vesk::testing::TempDirTest;

TEST_F(ReadChangelogTest, ReadsTheChangelogInThePluginRoot) {
  vesk::testing::write_file(vesk::changelog_path(home_), six_entry_changelog);
  std::ostringstream err;
  const auto step = vesk::read_changelog_step(home_, "1.10.5", "1.10.10", err);
  EXPECT_EQ(step.step_count, 5);
  EXPECT_EQ(err.str(), "");
}

TEST_F(ReadChangelogTest, MissingFileOrRootCountsOneWithANote) {
  for (const std::optional<std::filesystem::path>& root : {std::optional(home_), std::optional<std::filesystem::path>()}) {
    std::ostringstream err;
    const auto step = vesk::read_changelog_step(root, "1.10.9", "1.10.10", err);
    EXPECT_EQ(step.step_count, 1);
    EXPECT_EQ(step.old_date, "");
    EXPECT_EQ(step.new_date, "");
    EXPECT_TRUE(err.str().starts_with("vesk hook-idle: ")) << err.str();
    EXPECT_NE(err.str().find("one release"), std::string::npos) << err.str();
  }
}

}  // namespace
