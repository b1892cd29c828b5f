#pragma once

#include <gtest/gtest.h>

#include <string>

#include "suite/product.hpp"

// Reports for checks that carry no message of their own: they quote the
// failed condition or the missing value.
#define SUITE_ASSERT(condition) ASSERT_TRUE(condition) << "assertion failed: " #condition
#define SUITE_ASSERT_PRESENT(optional_value) \
  ASSERT_TRUE((optional_value).has_value()) << "expected a value, got nothing: " #optional_value

namespace suite {

struct VeskRun {
  CapturedOutput output;
  std::string replay;  // shown beside any later failure of the scenario
};

// Runs the command to completion; the command itself can go right after.
inline VeskRun run_vesk(const VeskCommand& command) { return {command.output(), command.replay_line()}; }

}  // namespace suite
