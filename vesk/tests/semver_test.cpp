#include "semver.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

struct SemverCase {
  std::string text;
  bool valid;
};

// Short names keep CTest's test names stable and readable.
void PrintTo(const SemverCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SemverTest : public testing::TestWithParam<SemverCase> {};

TEST_P(SemverTest, Classifies) {
  EXPECT_EQ(vesk::is_semver(GetParam().text), GetParam().valid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SemverTest,
    testing::Values(SemverCase{"1.10.9", true}, SemverCase{"0.0.0", true},
                    SemverCase{"1.10.10-rc.1", true}, SemverCase{"1.0.0-alpha-1.0", true},
                    SemverCase{"1.0.0+build.5", true}, SemverCase{"1.0.0-rc.1+exp.sha.5114f85", true},
                    SemverCase{"1.0.0-0A", true},
                    SemverCase{"", false}, SemverCase{"not-a-version", false},
                    SemverCase{"1.10", false}, SemverCase{"1.10.9.1", false},
                    SemverCase{"01.10.9", false}, SemverCase{"1.010.9", false},
                    SemverCase{"v1.10.9", false}, SemverCase{"1.10.9-", false},
                    SemverCase{"1.10.9-rc..1", false}, SemverCase{"1.10.9-01", false},
                    SemverCase{"1.10.9+", false}, SemverCase{"1.10.9 ", false},
                    SemverCase{" 1.10.9", false}, SemverCase{"1.10.x", false},
                    SemverCase{"$(echo pwned)", false}, SemverCase{"1..9", false}));

}  // namespace
