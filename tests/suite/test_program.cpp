/*
 * Prepares a GoogleTest program and runs what its command line selected. start_test_program must
 * come first: it sets run_with_others, which run_selected_tests reads to choose the status for an
 * empty selection. Within the setup, the report names in argv and the environment are rewritten
 * before InitGoogleTest parses them, through report_with_suffix.
 */
#include "suite/test_program.hpp"

#include <iostream>
#include <string>
#include <deque>

#include <gtest/gtest.h>

#include "platform/own_executable.hpp"
#include "suite/product.hpp"
#include "suite/scenario_block.hpp"
#include "testkit/environment.hpp"

namespace suite {
namespace {

// Notes that the runner went on to run tests: not for --help or a listing.
class RunStarted : public testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const testing::UnitTest&, int) override { started = true; }
  bool started = false;
};

bool run_with_others = false;

}  // namespace

std::string report_with_suffix(const std::string& output, std::string_view suffix) {
  // The value is a format, a colon and a path; "xml" and "xml:" name no file, so they come back
  // unchanged.
  const auto colon = output.find(':');
  if (colon == std::string::npos || output.size() == colon + 1) return output;
  const char last = output.back();
  if (last == '/' || last == '\\') return output;
  // The colon counts as a separator, so in "xml:report.xml" the name starts at 4. The search
  // cannot miss, since a colon was found above.
  const auto name = output.find_last_of("/\\:") + 1;
  const auto dot = output.rfind('.');
  // A dot before the name belongs to a folder: with "-b", "xml:out.d/report" becomes
  // "xml:out.d/report-b", while "xml:report.xml" becomes "xml:report-b.xml".
  const auto at = dot == std::string::npos || dot < name ? output.size() : dot;
  return output.substr(0, at) + std::string(suffix) + output.substr(at);
}

void start_test_program(int& argc, char** argv, std::string_view report_suffix) {
  platform::note_argv0(argv[0]);
  take_given_vesk();
  const std::string variable(RUN_WITH_OTHERS_VARIABLE);
  run_with_others = testkit::get_env(variable).value_or("") == "1";
  testkit::set_env(variable, std::nullopt);
  // Before GoogleTest reads it: its report writer is made from the flag.
  if (run_with_others && !report_suffix.empty()) {
    // Static, so the strings outlive this call, and a deque, since its push_back leaves earlier
    // strings where argv points.
    static std::deque<std::string> rewritten;  // argv points into it
    constexpr std::string_view flag = "--gtest_output=";
    for (int i = 1; i < argc; ++i) {
      const std::string_view argument(argv[i]);
      if (argument.substr(0, flag.size()) != flag) continue;
      rewritten.push_back(std::string(flag) +
                          report_with_suffix(std::string(argument.substr(flag.size())), report_suffix));
      argv[i] = rewritten.back().data();
    }
    if (const auto output = testkit::get_env("GTEST_OUTPUT")) {
      testkit::set_env("GTEST_OUTPUT", report_with_suffix(*output, report_suffix));
    }
  }
  testing::InitGoogleTest(&argc, argv);
  end_blocks_on_interrupts();
}

int run_selected_tests(std::string_view program, std::string_view tests) {
  auto* run_started = new RunStarted;  // gtest owns it
  testing::UnitTest::GetInstance()->listeners().Append(run_started);
  const int status = RUN_ALL_TESTS();
  if (run_started->started && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    if (run_with_others) return SELECTED_NONE;
    std::cerr << program << ": no " << tests << " was run: the filter \"" << GTEST_FLAG_GET(filter)
              << "\" selects none (--gtest_list_tests lists them)\n";
    return 1;
  }
  return status;
}

}  // namespace suite
