#pragma once

// What each of the suite's test programs (the scenarios, the property checks)
// does around its tests, so that both read their command line, the program
// run-against names and an interrupt alike.
#include <string>
#include <string_view>

namespace suite {

// Set by run-against, which runs the scenarios and then the properties with
// the same arguments and judges the selection of both together; taken from
// the environment at the start, so that no vesk sees it.
inline constexpr std::string_view RUN_WITH_OTHERS_VARIABLE = "VESK_RUN_WITH_OTHERS";

// The status a program run by run-against exits with when the command line
// selects none of its tests.
inline constexpr int SELECTED_NONE = 4;

// Before any test is registered: notes argv[0] (where vesk is found), takes
// the program run-against names, reads GoogleTest's flags and makes an
// interrupt end the running block and hold back the next. Run by
// run-against beside another program, a report named as a file gets
// `report_suffix` before its extension, so the two reports do not meet.
void start_test_program(int& argc, char** argv, std::string_view report_suffix = "");

// GoogleTest's --gtest_output value with `suffix` before the file's
// extension; a folder (ending in a separator) is kept, since GoogleTest names
// the file in it after the program.
std::string report_with_suffix(const std::string& output, std::string_view suffix);

// Runs the tests the command line selected and returns the status to exit
// with. A filter that selects none fails, saying so in `program`'s name with
// `tests` for what it lists ("scenario", "property"): a mistyped filter in CI
// must not pass. Run by run-against beside another program, it exits with
// SELECTED_NONE instead, and run-against fails when neither ran anything.
int run_selected_tests(std::string_view program, std::string_view tests);

}  // namespace suite
