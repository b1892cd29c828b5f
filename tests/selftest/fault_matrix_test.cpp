// Runs a copy of the suite against a product double with one named fault and
// checks exactly which scenarios fail, and that each failure names its fault.
// Valid variations of the product, and the stand-in, must pass all sixteen.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fault_rows.hpp"
#include "faults.hpp"
#include "matrix_workspace.hpp"
#include "suite/text.hpp"
#include "suite/vesk_run.hpp"
#include "testkit/child_process.hpp"

namespace {

using namespace matrix;

class FaultMatrix : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, FailsExactlyTheScenariosThatNameTheFault) {
  const Row& row = GetParam();
  if (const auto why = cannot_run(row)) GTEST_SKIP() << *why;
  Workspace ws(built_path(DOUBLE_EXECUTABLE));
  fs::copy_file(built_path(REFERENCE_FILE), ws.reference());
  const auto outside_before = tree_of(ws.outside());
  const LeftBehind children(ws.children_log());
  const auto run = run_suite(ws, {{"VESK_DOUBLE_FAULT", std::string(row.fault)}});
  const std::string stderr_text = suite::decode_lossy_utf8(run.output.stderr_bytes);

  // Whatever the fault, nothing is left and nothing outside changed.
  expect_no_leftovers(ws);
  expect_no_process_left(run, children);
  EXPECT_EQ(tree_of(ws.outside()), outside_before) << "the tree outside the sandboxes changed";
  for (const std::string& note : row.notes) EXPECT_TRUE(suite::contains(stderr_text, note)) << note << "\n" << stderr_text;

  if (row.suite_dies_of) {
    EXPECT_EQ(run.output.status.signal, row.suite_dies_of) << run.output.status.describe() << "\n" << stderr_text;
    // The interrupted scenario says so, with no reproducer, and no scenario starts after it.
    const std::string stdout_text = suite::decode_lossy_utf8(run.output.stdout_bytes);
    const auto said = stdout_text.find("the scenario was interrupted: the suite received ");
    ASSERT_NE(said, std::string::npos) << stdout_text;
    EXPECT_FALSE(suite::contains(stdout_text, "Reproducer of the failed vesk run")) << stdout_text;
    EXPECT_EQ(stdout_text.find("[ RUN      ]", said), std::string::npos) << stdout_text;
    return;
  }
  expect_all_ran(run);
  std::set<std::string> expected;
  for (const auto& failure : row.failures) expected.insert(std::string(failure.scenario));
  std::string unexpected;
  for (const auto& [name, text] : run.failures) {
    if (!expected.contains(name)) unexpected += name + " failed with:\n" + text;
  }
  EXPECT_EQ(names_of(run.failures), expected) << "row reaches: " << row.reaches << "\n" << unexpected;
  for (const auto& failure : row.failures) {
    auto found = run.failures.find(std::string(failure.scenario));
    if (found == run.failures.end()) continue;
    for (std::string_view says : failure.says) {
      EXPECT_TRUE(suite::contains(found->second, says))
          << failure.scenario << " should report: " << says << "\nit reported:\n" << found->second;
    }
    if (!failure.says_one_of.empty()) {
      const auto says_all = [&](const std::vector<std::string_view>& texts) {
        return std::all_of(texts.begin(), texts.end(), [&](std::string_view says) { return suite::contains(found->second, says); });
      };
      EXPECT_TRUE(std::any_of(failure.says_one_of.begin(), failure.says_one_of.end(), says_all))
          << failure.scenario << " should report all of one of: " << testing::PrintToString(failure.says_one_of)
          << "\nit reported:\n" << found->second;
    }
    // Every failure after a run of vesk names the run's exit status and has
    // a reproducer, and no captured text makes a report huge.
    EXPECT_TRUE(suite::contains(found->second, "vesk run ended: ")) << found->second;
    EXPECT_TRUE(run.reproducers.contains(found->first)) << found->first;
    EXPECT_LT(found->second.size(), 4 * suite::SHOWN_TEXT_LIMIT) << failure.scenario;
  }
  EXPECT_EQ(run.output.status.success(), expected.empty());
  EXPECT_EQ(names_of(run.reproducers), names_of(run.failures)) << "a reproducer for each failure, and only then";

  // One note for each run that left a process, and only then.
  for (std::string_view scenario : all_scenarios) {
    EXPECT_EQ(suite::contains(stderr_text, suite::left_running_note(scenario, 1)),
              row.leaves_a_process.contains(scenario))
        << scenario << "\n" << stderr_text;
  }

  // A reproducer is a cmd.exe script on Windows; only sh runs them here.
#ifndef _WIN32
  if (row.reproduce) {
    const auto found = run.reproducers.find(std::string(row.reproduce->scenario));
    ASSERT_NE(found, run.reproducers.end());
    run_reproducer(ws, row.fault, found->second, *row.reproduce);
  }
#endif
}

// Named by fault, so one row runs with --gtest_filter='*/two_rows'.
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(fault_rows),
                         [](const testing::TestParamInfo<Row>& row) { return testing::PrintToString(row.param); });

TEST(FaultList, EveryFaultHasOneRowAndEveryRowAKnownFault) {
  std::multiset<std::string_view> rows;
  for (const Row& row : fault_rows) {
    if (!row.fault.empty()) rows.insert(row.fault);
  }
  for (std::string_view fault : faults::ALL) EXPECT_EQ(rows.count(fault), 1u) << "rows for " << fault;
  for (std::string_view fault : rows) EXPECT_TRUE(faults::known(fault)) << "no such fault: " << fault;
}

TEST(FaultList, TheDoubleRefusesAnUnknownFault) {
  const auto output = testkit::run_child({built_path(DOUBLE_EXECUTABLE),
                                          {"hook-idle"},
                                          {{"VESK_DOUBLE_FAULT", "sentinel_not_rewriten"}},
                                          std::string(R"({"session_id":"test-session"})"),
                                          std::nullopt,
                                          std::nullopt});
  EXPECT_EQ(output.status.code, 2);
  EXPECT_TRUE(suite::contains(suite::decode_lossy_utf8(output.stderr_bytes),
                              "vesk double: unknown fault 'sentinel_not_rewriten'"));
  EXPECT_EQ(output.stdout_bytes, "");
}

TEST(FaultMatrixStandIn, PassesAllSixteen) {
  Workspace ws(built_path(STAND_IN_EXECUTABLE));
  fs::copy_file(built_path(REFERENCE_FILE), ws.reference());
  const auto run = run_suite(ws, {});
  expect_all_ran(run);
  EXPECT_TRUE(run.failures.empty()) << testing::PrintToString(names_of(run.failures));
  EXPECT_EQ(suite::decode_lossy_utf8(run.output.stderr_bytes).find("NOTE:"), std::string::npos);
  expect_no_leftovers(ws);
}

}  // namespace
