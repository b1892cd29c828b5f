#pragma once

// What each of the suite's test programs (the scenarios, the property checks)
// does around its tests, so that both read their command line, the program
// run-against names and an interrupt alike.
#include <string_view>

namespace suite {

// Before any test is registered: notes argv[0] (where vesk is found), takes
// the program run-against names, reads GoogleTest's flags and makes an
// interrupt end the running block and hold back the next.
void start_test_program(int& argc, char** argv);

// Runs the tests the command line selected and returns the status to exit
// with. A filter that selects none fails, saying so in `program`'s name with
// `tests` for what it lists ("scenario", "property"): a mistyped filter in CI
// must not pass.
int run_selected_tests(std::string_view program, std::string_view tests);

}  // namespace suite
