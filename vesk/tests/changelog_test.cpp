/*
 * Checks how many releases lie between two versions according to a changelog's text, and which
 * dates belong to them. Two parameterized suites pass one table row at a time to changelog_step:
 * the first compares the count and both dates, the second varies the newer entry's date. The last
 * suite goes through read_changelog_step, which adds a file, a size bound and a stream for notes.
 * There, an unreadable changelog is expected to give a count of one and a note, not an exception.
 */
#include "changelog.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using vesk::test_support::SIX_ENTRY_CHANGELOG;
using vesk::test_support::with_crlf;

struct StepCase {
  std::string name;
  std::string text;
  std::string old_version;
  std::string new_version;
  // Entries above old_version, up to and including new_version, and at least 1. From 1.10.5 to
  // 1.10.10 that is 6, 7, 8, 9 and 10, so 5.
  int step_count;
  // Empty when old_version has no entry of its own or its heading carries no valid date; the count
  // does not depend on it.
  std::string old_date;
  std::string new_date;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StepCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ChangelogStepTest : public testing::TestWithParam<StepCase> {};

TEST_P(ChangelogStepTest, CountsAndDates) {
  const StepCase& c = GetParam();
  const vesk::ChangelogStep step = vesk::changelog_step(c.text, c.old_version, c.new_version);
  EXPECT_EQ(step.step_count, c.step_count);
  EXPECT_EQ(step.old_date, c.old_date);
  EXPECT_EQ(step.new_date, c.new_date);
}

const std::string six(SIX_ENTRY_CHANGELOG);
const std::string one_entry = "# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n";

// Rows are ranked by version precedence. Text order would put 1.9.10 above 1.10.10, yet all six
// entries count. 1.10.7-beta sits between 1.10.6 and 1.10.7, so 7, 8, 9 and 10 give 4. Build
// metadata does not affect rank: 1.10.10+build.2 and 1.10.10 are one release, dated by the heading
// listed first. No name generator is passed, so tests are numbered by position and a row inserted
// midway renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangelogStepTest,
    testing::Values(
        StepCase{"one_step", six, "1.10.9", "1.10.10", 1, "2026-05-15", "2026-05-16"},
        StepCase{"five_steps", six, "1.10.5", "1.10.10", 5, "2026-05-11", "2026-05-16"},
        StepCase{"between_older_entries", six, "1.10.7", "1.10.8", 1, "2026-05-13", "2026-05-14"},
        StepCase{"new_missing_floors_to_one", one_entry, "1.10.9", "1.10.10", 1, "2026-05-15", ""},
        StepCase{"empty_text_floors_to_one", "", "1.10.9", "1.10.10", 1, "", ""},
        StepCase{"crlf", with_crlf(SIX_ENTRY_CHANGELOG), "1.10.5", "1.10.10", 5, "2026-05-11",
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
                 "1.10.9", "1.10.10", 1, "", ""},
        // Precedence, not the place in the file, decides what lies between.
        StepCase{"prerelease_old_is_below_its_release", six, "1.10.10-rc.1", "1.10.10", 1, "",
                 "2026-05-16"},
        StepCase{"build_metadata_old_is_its_release", six, "1.10.7+build.5", "1.10.10", 3,
                 "2026-05-13", "2026-05-16"},
        StepCase{"build_metadata_new_is_its_release", six, "1.10.7", "1.10.10+build.9", 3,
                 "2026-05-13", "2026-05-16"},
        StepCase{"old_between_entries", six, "1.10.7-beta", "1.10.10", 4, "", "2026-05-16"},
        StepCase{"numbers_not_text", six, "1.9.10", "1.10.10", 6, "", "2026-05-16"},
        StepCase{"downgrade_counts_nothing_and_floors", six, "1.10.11", "1.10.10", 1, "",
                 "2026-05-16"},
        StepCase{"entries_out_of_order",
                 "## [1.10.7] - 2026-05-13\n## [1.10.10] - 2026-05-16\n## [1.10.5] - 2026-05-11\n"
                 "## [1.10.9] - 2026-05-15\n## [1.10.6] - 2026-05-12\n## [1.10.8] - 2026-05-14\n",
                 "1.10.5", "1.10.10", 5, "2026-05-11", "2026-05-16"},
        StepCase{"prerelease_entries",
                 "## [1.10.10] - 2026-05-16\n## [1.10.10-rc.2] - 2026-05-15\n"
                 "## [1.10.10-rc.1] - 2026-05-14\n## [1.10.9] - 2026-05-13\n",
                 "1.10.10-beta", "1.10.10", 3, "", "2026-05-16"},
        StepCase{"from_prerelease_entry",
                 "## [1.10.10] - 2026-05-16\n## [1.10.10-rc.2] - 2026-05-15\n"
                 "## [1.10.10-rc.1] - 2026-05-14\n## [1.10.9] - 2026-05-13\n",
                 "1.10.10-rc.1", "1.10.10", 2, "2026-05-14", "2026-05-16"},
        StepCase{"release_listed_twice_counts_once",
                 "## [1.10.10+build.2] - 2026-05-17\n## [1.10.10] - 2026-05-16\n"
                 "## [1.10.9] - 2026-05-15\n",
                 "1.10.9", "1.10.10", 1, "2026-05-15", "2026-05-17"}));

struct DateCase {
  std::string date;
  // True when the date must come back unchanged, false when new_date must be empty.
  bool taken;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << '"' << c.date << '"'; }

class ChangelogDateTest : public testing::TestWithParam<DateCase> {};

// Only a real calendar date goes into the notice; anything else leaves it empty.
TEST_P(ChangelogDateTest, TakesOnlyRealDates) {
  const DateCase& c = GetParam();
  // The older entry stays valid, so a row varies nothing but the newer entry's date. The expected
  // count of 1 is also the floor, so it cannot show by itself that a badly dated entry was
  // counted.
  const std::string text = "## [1.10.10] - " + c.date + "\n## [1.10.9] - 2026-05-15\n";
  const vesk::ChangelogStep step = vesk::changelog_step(text, "1.10.9", "1.10.10");
  EXPECT_EQ(step.new_date, c.taken ? c.date : "");
  EXPECT_EQ(step.step_count, 1);
}

// Leap years follow the Gregorian rule: 2000 divides by 400 and has a 29 February, 1900 divides by
// 100 but not 400 and has none. "+026-05-16" and "2026-05- 6" have the right length and dashes,
// but a number parser that takes signs or leading blanks would let them through.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangelogDateTest,
    testing::Values(DateCase{"2026-05-16", true}, DateCase{"2026-01-01", true},
                    DateCase{"2026-12-31", true}, DateCase{"2026-04-30", true},
                    DateCase{"2024-02-29", true}, DateCase{"2000-02-29", true},
                    DateCase{"9999-12-31", true},
                    DateCase{"2026-02-29", false}, DateCase{"1900-02-29", false},
                    DateCase{"2026-04-31", false}, DateCase{"2026-00-10", false},
                    DateCase{"2026-13-01", false}, DateCase{"2026-01-00", false},
                    DateCase{"2026-01-32", false}, DateCase{"2026-99-99", false},
                    DateCase{"0000-00-00", false}, DateCase{"abcd-ef-gh", false},
                    DateCase{"20a6-05-16", false}, DateCase{"2026-0a-16", false},
                    DateCase{"2026-05-1a", false}, DateCase{"2026-05- 6", false},
                    DateCase{"+026-05-16", false}, DateCase{"2026/05/16", false},
                    DateCase{"2026-5-016", false}, DateCase{"2026-05-16x", false},
                    DateCase{"2026-05-1", false}));

using ReadChangelogTest = vesk::test_support::TempDirTest;

TEST_F(ReadChangelogTest, ReadsTheChangelogInThePluginRoot) {
  vesk::test_support::write_file(vesk::changelog_path(home_), SIX_ENTRY_CHANGELOG);
  std::ostringstream err;
  // Starting at 1.10.5 makes the result 5, which cannot be confused with the fallback of 1.
  const auto step = vesk::read_changelog_step(home_, "1.10.5", "1.10.10", err);
  EXPECT_EQ(step.step_count, 5);
  EXPECT_EQ(err.str(), "");
}

TEST_F(ReadChangelogTest, ReadsUpToTheSizeBoundAndNoFurther) {
  for (const std::size_t size : {vesk::max_changelog_bytes, vesk::max_changelog_bytes + 1}) {
    std::string text(SIX_ENTRY_CHANGELOG);
    // Pads with blanks after the entries, which stay at the front. A reader that merely cut the
    // file at the bound would still count 5, so the 1 expected for one byte more shows that the
    // whole text is given up.
    text.resize(size, ' ');
    vesk::test_support::write_file(vesk::changelog_path(home_), text);
    std::ostringstream err;
    const auto step = vesk::read_changelog_step(home_, "1.10.5", "1.10.10", err);
    if (size == vesk::max_changelog_bytes) {
      EXPECT_EQ(step.step_count, 5);
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(step.step_count, 1);
      // Real changelogs stay far below 4 MiB; the note names the bound.
      EXPECT_NE(err.str().find("is larger than 4194304 bytes; counting the update as one release"),
                std::string::npos) << err.str();
    }
  }
}

TEST_F(ReadChangelogTest, MissingFileOrRootCountsOneWithANote) {
  // The first root exists but holds no changelog, the second is no root at all. A normal step from
  // 1.10.9 to 1.10.10 also counts 1, so the empty dates and the note are what tell the fallback
  // apart.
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
