/*
 * Pins down which strings count as semantic versions, how a version splits into parts, and how two
 * versions are ordered. One parameterized test checks validity, fed by a table of typical cases
 * and by a generated set that probes the edges of the allowed character ranges. The ordering test
 * parses each pair and compares it in both directions, then checks that is_newer and
 * precedence_differs, which take plain text, agree with compare_precedence.
 */
#include "semver.hpp"

#include <string>
#include <vector>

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

// Leading zeros depend on the place: "1.10.9-01" fails because a numeric pre-release identifier
// may not have one, "1.0.0-0A" passes because the letter makes it alphanumeric, and "1.0.0+001"
// passes because build identifiers are free of the rule. 18446744073709551616 is 2^64, so a parser
// that stored the number in 64 bits would fail that row.
INSTANTIATE_TEST_SUITE_P(
    Table, SemverTest,
    testing::Values(SemverCase{"1.10.9", true}, SemverCase{"0.0.0", true},
                    SemverCase{"1.10.10-rc.1", true}, SemverCase{"1.0.0-alpha-1.0", true},
                    SemverCase{"1.0.0+build.5", true}, SemverCase{"1.0.0-rc.1+exp.sha.5114f85", true},
                    SemverCase{"1.0.0-0A", true}, SemverCase{"1.0.0+001", true},
                    SemverCase{"18446744073709551616.0.0", true},
                    SemverCase{"", false}, SemverCase{"not-a-version", false},
                    SemverCase{"1.10", false}, SemverCase{"1.10.9.1", false},
                    SemverCase{"01.10.9", false}, SemverCase{"1.010.9", false},
                    SemverCase{"v1.10.9", false}, SemverCase{"1.10.9-", false},
                    SemverCase{"1.10.9-rc..1", false}, SemverCase{"1.10.9-01", false},
                    SemverCase{"1.10.9+", false}, SemverCase{"1.10.9 ", false},
                    SemverCase{" 1.10.9", false}, SemverCase{"1.10.x", false},
                    SemverCase{"$(echo pwned)", false}, SemverCase{"1..9", false},
                    SemverCase{"1.10.9.", false}, SemverCase{".1.10.9", false},
                    SemverCase{"1.10.9-rc.", false}, SemverCase{"1.10.9+b.", false},
                    SemverCase{"1.10.9-.rc", false}, SemverCase{"1.10.9+b+c", false}));

// Every character at an end of an allowed range, alone and beside its
// neighbour outside the range, in both the pre-release and the build part.
std::vector<SemverCase> range_ends() {
  // Yields 72 cases: 7 allowed and 10 forbidden characters, each in two parts and two positions,
  // then 4 for the numeric core.
  std::vector<SemverCase> cases;
  for (const char* part : {"-", "+"}) {
    for (char c : std::string("AZaz09-")) {
      cases.push_back({std::string("1.0.0") + part + c, true});
      cases.push_back({std::string("1.0.0") + part + "x" + c + "x", true});
    }
    // These include the ASCII neighbours of the ranges: @ and [ around A-Z, ` and { around a-z, /
    // and : around 0-9, and the comma before the hyphen. The dot after the hyphen is left out
    // because it is a legal separator: "1.0.0-x.x" is valid.
    for (char c : std::string("@[`{/:,_ ~")) {
      cases.push_back({std::string("1.0.0") + part + c, false});
      cases.push_back({std::string("1.0.0") + part + "x" + c + "x", false});
    }
  }
  // The core takes digits only, so a letter that the other parts allow is wrong here.
  for (char c : std::string("/:a")) cases.push_back({std::string("1.0.") + c, false});
  cases.push_back({"9.9.9", true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RangeEnds, SemverTest, testing::ValuesIn(range_ends()));

TEST(ParseSemver, SplitsTheParts) {
  // The first hyphen opens the pre-release and later ones belong to it, up to the plus; the hyphen
  // after the plus is part of the build. Splitting at the last hyphen would break both.
  const auto v = vesk::parse_semver("10.200.3000-rc.1-x+exp.sha-5114f85");
  ASSERT_TRUE(v);
  // The numbers are kept as text, which leaves their length without a limit.
  EXPECT_EQ(v->major, "10");
  EXPECT_EQ(v->minor, "200");
  EXPECT_EQ(v->patch, "3000");
  EXPECT_EQ(v->prerelease, "rc.1-x");
  EXPECT_EQ(v->build, "exp.sha-5114f85");
  EXPECT_FALSE(vesk::parse_semver("1.0"));
}

struct OrderCase {
  std::string a;
  std::string b;
  int order;  // sign of a compared with b
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.a << (c.order < 0 ? " < " : c.order > 0 ? " > " : " == ") << c.b;
}

class PrecedenceTest : public testing::TestWithParam<OrderCase> {};

// A std::strong_ordering is no integer and can only be compared with a literal 0, so it is mapped
// to -1, 0 or 1 to match the table.
int sign(std::strong_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

TEST_P(PrecedenceTest, ComparesBothWays) {
  const OrderCase& c = GetParam();
  const auto a = vesk::parse_semver(c.a);
  const auto b = vesk::parse_semver(c.b);
  // Must stop the test here, since the lines below dereference both optionals.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sign(vesk::compare_precedence(*a, *b)), c.order);
  // Swapping the operands must flip the sign, so each row covers both directions and the table
  // need not list a pair twice.
  EXPECT_EQ(sign(vesk::compare_precedence(*b, *a)), -c.order);
  EXPECT_EQ(vesk::is_newer(c.a, c.b), c.order > 0);
  EXPECT_EQ(vesk::is_newer(c.b, c.a), c.order < 0);
  EXPECT_EQ(vesk::precedence_differs(c.a, c.b), c.order != 0);
  EXPECT_EQ(vesk::precedence_differs(c.b, c.a), c.order != 0);
}

// Rows are chosen so that a plain text comparison goes wrong: it would put "10" before "9" in
// "1.0.0-10" against "1.0.0-9", where 10 is the greater number. In "1.0.0-Z.9" against "1.0.0-z.0"
// the first identifier settles it and the 9 is not reached. "1.0.0-0" is a pre-release and
// "1.0.0+0" a release with build metadata, so the former is lower.
INSTANTIATE_TEST_SUITE_P(
    Table, PrecedenceTest,
    testing::Values(
        // The chain semver.org gives as its example, link by link.
        OrderCase{"1.0.0-alpha", "1.0.0-alpha.1", -1},
        OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        OrderCase{"1.0.0-alpha.beta", "1.0.0-beta", -1},
        OrderCase{"1.0.0-beta", "1.0.0-beta.2", -1},
        OrderCase{"1.0.0-beta.2", "1.0.0-beta.11", -1},
        OrderCase{"1.0.0-beta.11", "1.0.0-rc.1", -1},
        OrderCase{"1.0.0-rc.1", "1.0.0", -1},
        // Numbers compare as numbers, however long.
        OrderCase{"1.0.0", "2.0.0", -1}, OrderCase{"2.1.0", "2.0.9", 1},
        OrderCase{"1.10.1", "1.9.9", 1}, OrderCase{"1.10.10", "1.10.9", 1},
        OrderCase{"18446744073709551616.0.0", "18446744073709551615.0.0", 1},
        OrderCase{"99999999999999999999.0.0", "9.0.0", 1},
        OrderCase{"1.0.0-10", "1.0.0-9", 1},
        // Pre-release identifiers at the ends of their ranges: numeric below
        // alphanumeric, then ASCII order - < 0-9 < A-Z < a-z.
        OrderCase{"1.0.0-9", "1.0.0--", -1}, OrderCase{"1.0.0--", "1.0.0-0A", -1},
        OrderCase{"1.0.0-0A", "1.0.0-9A", -1}, OrderCase{"1.0.0-9A", "1.0.0-A", -1},
        OrderCase{"1.0.0-A", "1.0.0-Z", -1}, OrderCase{"1.0.0-Z", "1.0.0-a", -1},
        OrderCase{"1.0.0-a", "1.0.0-z", -1}, OrderCase{"1.0.0-z", "1.0.0-za", -1},
        OrderCase{"1.0.0-Z.9", "1.0.0-z.0", -1}, OrderCase{"1.0.0-rc.1.0", "1.0.0-rc.1", 1},
        OrderCase{"1.0.0-z", "1.0.0", -1}, OrderCase{"1.0.0-0", "1.0.0+0", -1},
        // The transitions of a sentinel against 1.10.10.
        OrderCase{"1.10.10-rc.1", "1.10.10", -1}, OrderCase{"1.10.7+build.5", "1.10.10", -1},
        OrderCase{"1.10.11", "1.10.10", 1},
        // Build metadata never counts.
        OrderCase{"1.10.10+build.5", "1.10.10", 0}, OrderCase{"1.0.0+Z", "1.0.0+z", 0},
        OrderCase{"1.0.0-rc.1+a", "1.0.0-rc.1+b", 0}, OrderCase{"1.0.0-A", "1.0.0-A", 0}));

// False from precedence_differs therefore does not prove that two versions are equal: one of them
// may not be a version at all. A caller that must tell these apart has to check validity itself.
TEST(IsNewer, NeedsTwoSemanticVersions) {
  EXPECT_FALSE(vesk::is_newer("1.10.10", "not-a-version"));
  EXPECT_FALSE(vesk::is_newer("not-a-version", "1.10.10"));
  EXPECT_FALSE(vesk::is_newer("", ""));
  EXPECT_FALSE(vesk::precedence_differs("1.10.10", "not-a-version"));
  EXPECT_FALSE(vesk::precedence_differs("not-a-version", "1.10.10"));
}

}  // namespace
