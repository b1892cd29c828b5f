// The suite's unit tests start commands for the vesk beside them, which the
// portable POSIX build finds from argv[0].
#include <gtest/gtest.h>

#include "platform/own_executable.hpp"

int main(int argc, char** argv) {
  platform::note_argv0(argv[0]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
