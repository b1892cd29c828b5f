// Property checks for vesk: each property holds any vesk to one row of its
// contract over generated homes, runs it as the suite does (sandbox, guard,
// containment, readers) and, when falsified, reports the shrunk home with
// the reproducer of its run.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "cases.hpp"
#include "checks.hpp"
#include "judge.hpp"
#include "suite/test_program.hpp"

namespace properties {

RC_GTEST_PROP(version_changelog_properties, one_row_per_change, ()) {
  const Home home = *change_home();
  hold([home] { return one_row_per_change(home); });
}

RC_GTEST_PROP(version_changelog_properties, notice_body_names_the_change, ()) {
  const Home home = *change_home();
  hold([home] { return notice_body_names_the_change(home); });
}

RC_GTEST_PROP(version_changelog_properties, equal_versions_leave_everything, ()) {
  const Home home = *equal_home();
  hold([home] { return equal_versions_leave_everything(home); });
}

RC_GTEST_PROP(version_changelog_properties, unusable_sentinel_is_reset_silently, ()) {
  const Home home = *unusable_sentinel_home();
  hold([home] { return unusable_sentinel_is_reset_silently(home); });
}

RC_GTEST_PROP(version_changelog_properties, guards_leave_everything, ()) {
  const Home home = *guarded_home();
  hold([home] { return guards_leave_everything(home); });
}

RC_GTEST_PROP(version_changelog_properties, version_remind_takes_semantic_versions_only, ()) {
  const RemindCase remind = *remind_case();
  hold([remind] { return version_remind_takes_semantic_versions_only(remind); });
}

}  // namespace properties

int main(int argc, char** argv) {
  suite::start_test_program(argc, argv, ".properties");
  testing::UnitTest::GetInstance()->listeners().Append(new properties::FalsificationReport);
  return suite::run_selected_tests("version_changelog_properties", "property");
}
