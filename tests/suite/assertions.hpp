#pragma once

#include <gtest/gtest.h>

#include "suite/vesk_run.hpp"

// Reports for checks that carry no message of their own: they quote the
// failed condition or the missing value.
#define SUITE_ASSERT(condition) ASSERT_TRUE(condition) << "assertion failed: " #condition
#define SUITE_ASSERT_PRESENT(optional_value) \
  ASSERT_TRUE((optional_value).has_value()) << "expected a value, got nothing: " #optional_value
