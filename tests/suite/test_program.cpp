#include "suite/test_program.hpp"

#include <iostream>

#include <gtest/gtest.h>

#include "platform/own_executable.hpp"
#include "suite/product.hpp"
#include "suite/scenario_block.hpp"

namespace suite {
namespace {

// Notes that the runner went on to run tests: not for --help or a listing.
class RunStarted : public testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const testing::UnitTest&, int) override { started = true; }
  bool started = false;
};

}  // namespace

void start_test_program(int& argc, char** argv) {
  platform::note_argv0(argv[0]);
  take_given_vesk();
  testing::InitGoogleTest(&argc, argv);
  end_blocks_on_interrupts();
}

int run_selected_tests(std::string_view program, std::string_view tests) {
  auto* run_started = new RunStarted;  // gtest owns it
  testing::UnitTest::GetInstance()->listeners().Append(run_started);
  const int status = RUN_ALL_TESTS();
  if (run_started->started && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::cerr << program << ": no " << tests << " was run: the filter \"" << GTEST_FLAG_GET(filter)
              << "\" selects none (--gtest_list_tests lists them)\n";
    return 1;
  }
  return status;
}

}  // namespace suite
