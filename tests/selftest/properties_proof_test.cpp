// Runs a copy of version_changelog_properties against the product double:
// each fault that all sixteen scenarios miss falsifies the property named
// for it, with a shrunk home, a reproducer and a second run in its report,
// and the RC_PARAMS line it prints replays the failure. The stand-in and the
// double without a fault, or with a valid variation, pass every property.
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "matrix_workspace.hpp"
#include "suite/text.hpp"

namespace {

using namespace matrix;

constexpr std::string_view SUITE_NAME = "version_changelog_properties";
const std::set<std::string> all_properties{
    "one_row_per_change",          "notice_body_names_the_change", "equal_versions_leave_everything",
    "unusable_sentinel_is_reset_silently", "guards_leave_everything", "version_remind_takes_semantic_versions_only",
    "model_of_sentinel_and_rows"};

struct Proof {
  faults::Name fault;
  std::string_view property;
  // What the report says of the shrunk case: of its home, of the expectation.
  std::vector<std::string_view> says = {};
};

void PrintTo(const Proof& proof, std::ostream* os) { *os << proof.fault.text; }

SuiteRun run_properties(const Workspace& ws, std::string rc_params, testkit::EnvEdits edits, std::string filter) {
  edits.push_back({"RC_PARAMS", std::move(rc_params)});
  return run_suite(ws, std::move(edits), {"--gtest_filter=" + filter});
}

std::string everything_said(const SuiteRun& run) {
  return suite::decode_lossy_utf8(run.output.stdout_bytes) + suite::decode_lossy_utf8(run.output.stderr_bytes);
}

// RapidCheck's line for replaying what failed, without its quotes.
std::string reproduce_parameter(const std::string& said) {
  const std::string_view opening = "RC_PARAMS=\"";
  const auto at = said.find(opening);
  if (at == std::string::npos) return "";
  const auto from = at + opening.size();
  return said.substr(from, said.find('"', from) - from);
}

class PropertiesProof : public testing::TestWithParam<Proof> {};

TEST_P(PropertiesProof, TheNamedPropertyFailsWithAShrunkHomeAndAReproducer) {
  const Proof& proof = GetParam();
  Workspace ws(built_path(DOUBLE_EXECUTABLE), built_path(PROPERTIES_EXECUTABLE));
  const testkit::EnvEdits fault{fault_choice(proof.fault)};
  const std::string filter = fmt::format("{}.{}", SUITE_NAME, proof.property);
  const auto run = run_properties(ws, "seed=" PROPERTIES_SEED, fault, filter);
  const std::string said = everything_said(run);

  ASSERT_EQ(names_of(run.failures), std::set<std::string>{std::string(proof.property)}) << said;
  const std::string& failure = run.failures.at(std::string(proof.property));
  EXPECT_TRUE(suite::contains(failure, "Falsifiable after")) << failure;
  EXPECT_TRUE(suite::contains(failure, "running version: ")) << "the shrunk case written as a home:\n" << failure;
  EXPECT_TRUE(suite::contains(said, fmt::format("The shrunk case of {} fails: ", filter))) << said;
  for (std::string_view says : proof.says) EXPECT_TRUE(suite::contains(failure, says)) << says << " in\n" << failure;
  // What vesk said on the shrunk case's run, as a scenario's trace shows it.
  EXPECT_TRUE(suite::contains(said, "vesk run ended: ")) << said;
  EXPECT_TRUE(suite::contains(said, "vesk's stdout: ")) << said;
  EXPECT_TRUE(suite::contains(said, "Reproducer of the failed vesk run (sh):")) << said;
  EXPECT_TRUE(suite::contains(said, "Reproducer of the failed vesk run (cmd.exe):")) << said;
  EXPECT_TRUE(run.reproducers.contains(std::string(proof.property))) << said;
  // The double does the same every time.
  EXPECT_TRUE(suite::contains(said, "Run once more, the shrunk case fails the same way.")) << said;
  EXPECT_FALSE(suite::contains(said, "did not behave the same twice")) << said;

  const std::string reproduce = reproduce_parameter(said);
  ASSERT_TRUE(reproduce.starts_with("reproduce=")) << said;
  const auto replayed = run_properties(ws, reproduce, fault, filter);
  ASSERT_EQ(names_of(replayed.failures), names_of(run.failures)) << everything_said(replayed);
  // The same shrunk case, without a search.
  const auto expectation_of = [](const std::string& text) { return text.substr(text.find("RC_FAIL")); };
  EXPECT_EQ(expectation_of(replayed.failures.at(std::string(proof.property))), expectation_of(failure));
#ifndef _WIN32
  // Its sh reproducer runs the same faulty double in a folder of its own.
  run_reproducer(ws, proof.fault, run.reproducers.at(std::string(proof.property)),
                 {proof.property, [](const Reproduced& reproduced) { EXPECT_FALSE(reproduced.folder.empty()); }});
#endif
  expect_no_leftovers(ws);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PropertiesProof,
    testing::Values(
        // Missed by all sixteen scenarios.
        Proof{"rollback_unannounced", "one_row_per_change", {"exactly one version-change row expected in perch "}},
        Proof{"step_count_stops_at_five", "notice_body_names_the_change", {"reason missing required substring: \"<step_count>"}},
        Proof{"equal_rewrites_compactly", "equal_versions_leave_everything",
              {"versions equal: sentinel must be unchanged"}},
        Proof{"version_type_left_alone", "unusable_sentinel_is_reset_silently",
              {"malformed sentinel: sentinel must name the running version"}},
        Proof{"sentinel_rewritten_for_unknown_session", "guards_leave_everything",
              {"perches: none", "no perch registered", "guard: sentinel must be unchanged"}},
        Proof{"remind_refuses_build_metadata", "version_remind_takes_semantic_versions_only",
              {"(a semantic version)", "exit non-zero: exit status: 1"}},
        Proof{"notice_retold_at_next_stop", "model_of_sentinel_and_rows",
              {"must hold 1 version-change row after this run; found 2"}},
        // Caught by the scenarios, and by the properties too.
        Proof{"two_rows", "one_row_per_change", {"found 2"}},
        Proof{"sentinel_not_rewritten", "one_row_per_change", {"on a change: sentinel must name the running version"}},
        Proof{"more_done_in_live", "one_row_per_change", {"(live)", ".more-done was created at "}},
        Proof{"missing_closing_tag", "notice_body_names_the_change", {"</kov-version-changelog>"}},
        Proof{"notice_on_equal", "equal_versions_leave_everything", {"match must not enqueue a version-change row"}},
        Proof{"notice_on_first_install", "unusable_sentinel_is_reset_silently",
              {"sentinel: none", "first-install must not enqueue version-change rows"}},
        Proof{"stop_hook_ignored", "guards_leave_everything", {"stop_hook_active true"}},
        Proof{"remind_spaced_json", "version_remind_takes_semantic_versions_only", {"compactly, with no white space"}}),
    [](const testing::TestParamInfo<Proof>& row) { return std::string(row.param.fault.text); });

// A product that keeps the contract, the same way or another.
struct Keeping {
  std::string_view name;
  const char* product;
  faults::Name fault;  // a valid variation of the double's; "" for none
};

void PrintTo(const Keeping& keeping, std::ostream* os) { *os << keeping.name; }

class PropertiesPass : public testing::TestWithParam<Keeping> {};

TEST_P(PropertiesPass, EveryPropertyHolds) {
  Workspace ws(built_path(GetParam().product), built_path(PROPERTIES_EXECUTABLE));
  testkit::EnvEdits fault;
  if (!GetParam().fault.text.empty()) fault.push_back(fault_choice(GetParam().fault));
  const auto run = run_properties(ws, "seed=" PROPERTIES_SEED, fault, "*");
  EXPECT_EQ(run.ran, all_properties) << everything_said(run);
  EXPECT_TRUE(run.failures.empty()) << everything_said(run);
  EXPECT_TRUE(run.output.status.success()) << run.output.status.describe();
  expect_no_leftovers(ws);
}

// The valid variations of the fault matrix that leave no process behind;
// under Wine, where a whole run of the properties takes minutes, only the
// stand-in and the faultless double.
std::vector<Keeping> keeping_products() {
  std::vector<Keeping> products{{"stand_in", STAND_IN_EXECUTABLE, ""}, {"faultless_double", DOUBLE_EXECUTABLE, ""}};
#ifndef _WIN32
  for (faults::Name variation : std::initializer_list<faults::Name>{"whitespace_stdout", "invalid_utf8_stderr",
                                                                      "sentinel_extra_members", "extra_spool_rows",
                                                                      "plain_more_done_in_veskery"}) {
    products.push_back({variation.text, DOUBLE_EXECUTABLE, variation});
  }
#endif
  return products;
}

INSTANTIATE_TEST_SUITE_P(
    Products, PropertiesPass, testing::ValuesIn(keeping_products()),
    [](const testing::TestParamInfo<Keeping>& row) { return std::string(row.param.name); });

}  // namespace
