/*
 * Covers the small JSON file that records the last seen version, the version_remind command that
 * rewrites it, and the record of a pending notice. Parsing is checked on plain text, then reading
 * and writing on real files in a temporary home. Reading tells three states apart: absent,
 * malformed and valid, with a version only in the last. version_remind works under the sentinel's
 * lock, so its tests look at the exit code, the message and the file left behind.
 */
#include "sentinel.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "file_lock.hpp"
#include "pending_notice.hpp"
#include "test_support.hpp"
#include "version_remind.hpp"

namespace {

namespace fs = std::filesystem;
using Kind = vesk::SentinelState::Kind;

using TempHome = vesk::test_support::TempDirTest;
using vesk::test_support::read_file;

struct ParseCase {
  std::string text;
  Kind kind;
  std::string version;
};

// Some rows hold raw bytes, so the text is printed escaped, and cut to 40 characters to keep test
// output short.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << testing::PrintToString(c.text.substr(0, 40)); }

class ParseSentinelTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSentinelTest, Classifies) {
  auto state = vesk::parse_sentinel(GetParam().text);
  EXPECT_EQ(state.kind, GetParam().kind) << GetParam().text;
  // Malformed rows expect an empty version: a rejected text must not leak through to a caller that
  // reads only this field.
  EXPECT_EQ(state.version, GetParam().version);
}

// The custom raw-string delimiter is needed because the shell-like row contains )" itself, which
// would end an ordinary raw string. The last row passes its length, 4, because the zero byte would
// otherwise cut the string after two bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseSentinelTest,
    testing::Values(ParseCase{R"({"version":"1.10.9"})", Kind::valid, "1.10.9"},
                    ParseCase{"{ \"version\" : \"1.10.9\", \"x\": 1 }\n", Kind::valid, "1.10.9"},
                    ParseCase{"", Kind::malformed, ""},
                    ParseCase{"not-json-at-all-just-garbage", Kind::malformed, ""},
                    ParseCase{R"x({"version":"$(echo pwned)"})x", Kind::malformed, ""},
                    ParseCase{R"(["1.10.9"])", Kind::malformed, ""},
                    ParseCase{R"({"version":{"v":"1.10.9"}})", Kind::malformed, ""},
                    ParseCase{R"({"version":"1.10 .9"})", Kind::malformed, ""},
                    ParseCase{R"({"ver":"1.10.9"})", Kind::malformed, ""},
                    ParseCase{std::string("\xff\xfe\x00\x01", 4), Kind::malformed, ""}));

TEST_F(TempHome, AbsentSentinelReadsAsAbsent) {
  EXPECT_EQ(vesk::read_sentinel(home_).kind, Kind::absent);
}

TEST_F(TempHome, WriteIsCompactAndReplacesWholly) {
  // The longer version goes first: if the second write went over the old bytes without shortening
  // the file, the tail of the first would remain.
  vesk::write_sentinel(home_, "1.10.10-rc.1+build");
  vesk::write_sentinel(home_, "1.10.9");
  EXPECT_EQ(read_file(vesk::sentinel_path(home_)), R"({"version":"1.10.9"})");
  EXPECT_EQ(vesk::read_sentinel(home_).version, "1.10.9");
  // No temp files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1);
}

TEST_F(TempHome, WriteMakesAHomeNotMadeYet) {
  // Two levels are missing, so making only the last folder would not be enough.
  const fs::path home = home_ / "not" / "made";
  vesk::write_sentinel(home, "1.10.9");
  EXPECT_EQ(read_file(vesk::sentinel_path(home)), R"({"version":"1.10.9"})");
}

TEST_F(TempHome, HugeSentinelIsMalformed) {
  vesk::test_support::write_file(vesk::sentinel_path(home_), std::string(vesk::max_sentinel_bytes + 10, ' '));
  EXPECT_EQ(vesk::read_sentinel(home_).kind, Kind::malformed);
}

// Valid JSON padded with white space to the bound is read; one byte more is not.
TEST_F(TempHome, SentinelAtTheSizeBoundIsReadOnePastIsNot) {
  for (const std::size_t size : {vesk::max_sentinel_bytes, vesk::max_sentinel_bytes + 1}) {
    std::string text = R"({"version":"1.10.9"})";
    // JSON allows white space after the value, so the padding leaves the content valid and the
    // length alone decides between the two rounds.
    text.resize(size, ' ');
    const Kind expected = size == vesk::max_sentinel_bytes ? Kind::valid : Kind::malformed;
    // The bound is tested in the parser and through the file reader alike, so the two cannot drift
    // apart by one byte.
    EXPECT_EQ(vesk::parse_sentinel(text).kind, expected) << size;
    vesk::test_support::write_file(vesk::sentinel_path(home_), text);
    EXPECT_EQ(vesk::read_sentinel(home_).kind, expected) << size;
  }
}

// Going from 1.10.10 down to 1.10.9 must work: the command sets the version it is given and does
// not insist on a newer one.
TEST_F(TempHome, VersionRemindWritesOlderVersion) {
  vesk::write_sentinel(home_, "1.10.10");
  std::ostringstream err;
  EXPECT_EQ(vesk::version_remind(home_, "1.10.9", err), 0);
  EXPECT_EQ(read_file(vesk::sentinel_path(home_)), R"({"version":"1.10.9"})");
  EXPECT_EQ(err.str(), "");
}

// What a run killed mid-write left is cleared under the lock, by the
// reminder as by the hook; a file of another name stays.
TEST_F(TempHome, VersionRemindRemovesStaleTemporarySentinels) {
  vesk::write_sentinel(home_, "1.10.10");
  // Cut off in the middle of the JSON, as an interrupted write would leave it.
  vesk::test_support::write_file(home_ / "last-seen-version.json.tmp.Ab12Cd", R"({"version":"1.10)");
  vesk::test_support::write_file(home_ / "last-seen-version.json.bak", "kept");
  std::ostringstream err;
  EXPECT_EQ(vesk::version_remind(home_, "1.10.9", err), 0);
  // symlink_status does not follow links, so the check asks whether the directory entry itself is
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "last-seen-version.json.tmp.Ab12Cd")));
  EXPECT_TRUE(fs::exists(home_ / "last-seen-version.json.bak"));
  EXPECT_EQ(read_file(vesk::sentinel_path(home_)), R"({"version":"1.10.9"})");
}

TEST_F(TempHome, VersionRemindRefusesNonSemverAndWritesNothing) {
  std::ostringstream err;
  EXPECT_EQ(vesk::version_remind(home_, "not-a-version", err), 1);
  EXPECT_NE(err.str().find("semver"), std::string::npos) << err.str();
  // The home starts without a sentinel, so its absence shows that the version is checked before
  // anything is written.
  EXPECT_FALSE(fs::exists(vesk::sentinel_path(home_)));
}

// A hook run holding the lock longer than version-remind waits: it gives up
// after its patience, says so with the wait, and writes nothing.
TEST_F(TempHome, VersionRemindGivesUpOnALockHeldTooLong) {
  vesk::write_sentinel(home_, "1.10.10");
  // Nobody else holds the lock, so no waiting is needed to take it. The object must live to the
  // end of the test, because version_remind has to find the lock taken by another holder, even one
  // in the same process.
  const vesk::FileLock held(vesk::sentinel_lock_path(home_), std::chrono::milliseconds(0));
  std::ostringstream err;
  EXPECT_EQ(vesk::version_remind(home_, "1.10.9", err), 1);
  EXPECT_NE(err.str().find("stayed locked by another run for 10000 ms"), std::string::npos) << err.str();
  // The old version must survive: writing without the lock could cross with the run that holds it.
  EXPECT_EQ(read_file(vesk::sentinel_path(home_)), R"({"version":"1.10.10"})");
}

struct PendingCase {
  std::string name;
  std::string text;
  // Holds only the reason; the test puts "pending is unusable: " in front of it.
  std::string problem;  // empty: valid
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class PendingNoticeTest : public testing::TestWithParam<PendingCase> {};

// Only a record as vesk writes it counts; anything else tells nothing.
TEST_P(PendingNoticeTest, ParsesOnlyWhatVeskWrites) {
  // The second argument is the name that error messages use for the source, which is why "pending"
  // opens the expected problem.
  const vesk::PendingRead read = vesk::parse_pending_notice(GetParam().text, "pending");
  if (GetParam().problem.empty()) {
    ASSERT_EQ(read.kind, vesk::PendingRead::Kind::valid) << read.problem;
    // Writing the parsed record again must give the same text, so a field lost or altered in
    // parsing shows up here without being checked by name.
    EXPECT_EQ(vesk::pending_notice_text(read.notice), GetParam().text);
  } else {
    EXPECT_EQ(read.kind, vesk::PendingRead::Kind::malformed);
    EXPECT_EQ(read.problem, "pending is unusable: " + GetParam().problem);
  }
}

// The two valid rows come from the writer itself and differ only in the told flag. Apart from
// "not_json", each bad row breaks one member: 1 is not accepted for true, and ".." or "a/b" as a
// perch would lead out of the registry or below a folder once joined to a path.
INSTANTIATE_TEST_SUITE_P(
    Table, PendingNoticeTest,
    testing::Values(
        PendingCase{"written", vesk::pending_notice_text({"1.10.9", "1.10.10", "test-vesk", "Ab12", false}), ""},
        PendingCase{"told", vesk::pending_notice_text({"1.10.9", "1.10.10", "test-vesk", "Ab12", true}), ""},
        PendingCase{"not_json", "{", "not a JSON object"},
        PendingCase{"no_token", R"({"from":"1","to":"2","perch":"p","told":false})", R"(no string member "token")"},
        PendingCase{"told_not_boolean", R"({"from":"1","to":"2","perch":"p","token":"t","told":1})",
                    R"(no boolean member "told")"},
        PendingCase{"perch_above_veskery", R"({"from":"1","to":"2","perch":"..","token":"t","told":false})",
                    R"("perch" is no perch folder name)"},
        PendingCase{"perch_a_path", R"({"from":"1","to":"2","perch":"a/b","token":"t","told":false})",
                    R"("perch" is no perch folder name)"},
        PendingCase{"token_empty", R"({"from":"1","to":"2","perch":"p","token":"","told":false})",
                    R"("token" is empty)"}),
    [](const testing::TestParamInfo<PendingCase>& row) { return row.param.name; });

}  // namespace
