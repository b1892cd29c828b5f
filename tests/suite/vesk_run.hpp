#pragma once

#include <string>
#include <string_view>

#include "suite/product.hpp"

namespace suite {

struct VeskRun {
  CapturedOutput output;
  // A script that repeats this run without the suite, shown below any later
  // failure of the block.
  std::string reproducer;
};

// Runs the command to completion; the command itself can go right after.
// When a process vesk started kept its output open past the grace, says so
// in one note on our stderr.
VeskRun run_vesk(const VeskCommand& command);

// The note written for a run whose output was held open.
std::string held_open_note(std::string_view scenario);

}  // namespace suite
