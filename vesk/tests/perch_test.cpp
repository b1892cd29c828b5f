/*
 * Exercises the lookup that turns a session id into the perch folder serving it, against
 * registries built in a temporary home. A test lays out perches with register_perch, damages or
 * removes some of their files, then calls resolve() and checks both the perch returned and the
 * text left in err_. That text matters as much as the result: a perch of another session or one
 * still starting is passed over silently, while a dead process or a bad record earns a note. The
 * last test checks the liveness probe on its own.
 */
#include "perch.hpp"

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::test_support::dead_pid;
using vesk::test_support::Perch;
using vesk::test_support::register_perch;
using vesk::test_support::write_file;

class ResolvePerchTest : public vesk::test_support::TempDirTest {
 protected:
  std::optional<vesk::Perch> resolve(std::string_view session_id = "test-session") {
    // Emptied first, so that after a call err_ holds the notes of that one resolution and can be
    // compared whole.
    err_.str("");
    return vesk::resolve_perch(home_, session_id, err_);
  }
  std::ostringstream err_;
};

TEST_F(ResolvePerchTest, FindsTheLivePerchOfTheSession) {
  // A perch of another session stands beside the wanted one, so taking whichever folder comes
  // first would not do.
  register_perch(home_, {"other", "other-session"});
  const fs::path dir = register_perch(home_, {"test-vesk", "test-session", "live"});
  const auto perch = resolve();
  ASSERT_TRUE(perch.has_value());
  EXPECT_EQ(perch->id, "test-vesk");
  EXPECT_EQ(perch->dir, dir);
  EXPECT_EQ(perch->mode, "live");
  // The registration names no pid, and the record is expected to carry the test's own: a process
  // sure to be alive while the test runs.
  EXPECT_EQ(perch->pid, ::getpid());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ResolvePerchTest, NoRegistryOrWrongSessionResolvesNothingQuietly) {
  EXPECT_FALSE(resolve().has_value());
  register_perch(home_, {"test-vesk", "test-session"});
  EXPECT_FALSE(resolve("another-session").has_value());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ResolvePerchTest, PerchWithoutReadyMarkerIsStillStarting) {
  // Only the marker goes; info.json still names the right session. The silence checked below tells
  // this state apart from a broken record, which would be noted.
  fs::remove(register_perch(home_, {"test-vesk", "test-session"}) / "ready");
  EXPECT_FALSE(resolve().has_value());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ResolvePerchTest, PlainFilesInTheRegistryAreIgnored) {
  fs::create_directories(home_ / "veskery");
  // The file carries a matching session id under a perch's name, so only its not being a folder
  // rules it out.
  write_file(home_ / "veskery" / "test-vesk", R"({"session_id":"test-session"})");
  write_file(home_ / "veskery" / ".more-done", "");
  EXPECT_FALSE(resolve().has_value());
  EXPECT_EQ(err_.str(), "");
}

// A listing names the registry itself and its parent too ("." and ".."):
// neither is a perch, even holding what a perch of the session holds.
TEST_F(ResolvePerchTest, TheRegistryAndTheHomeAreNoPerches) {
  // A real perch serves as the source of both files. It is removed once they are copied, so that a
  // perch found afterwards could only be the registry or the home itself.
  const fs::path moved = register_perch(home_, {"moved", "test-session", "live"});
  for (const fs::path& holder : {home_ / "veskery", home_}) {
    for (const char* name : {"ready", "info.json"}) fs::copy_file(moved / name, holder / name);
  }
  fs::remove_all(moved);
  EXPECT_FALSE(resolve().has_value());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ResolvePerchTest, DeadProcessIsSkippedWithANote) {
  register_perch(home_, {"stale", "test-session", "listen", dead_pid()});
  EXPECT_FALSE(resolve().has_value());
  EXPECT_NE(err_.str().find("vesk hook-idle: skipped perch stale"), std::string::npos) << err_.str();
}

// The first three skipped perches get a note each, the rest one in sum;
// each resolution counts afresh.
struct SkippedCase {
  int broken;
  std::string notes;  // the whole stderr of one resolution
};

void PrintTo(const SkippedCase& c, std::ostream* os) { *os << c.broken; }

class SkippedNotesTest : public ResolvePerchTest, public testing::WithParamInterface<SkippedCase> {};

TEST_P(SkippedNotesTest, ShowsTheFirstThreeAndSumsUpTheRest) {
  for (int i = 0; i < GetParam().broken; ++i) {
    // The ready marker stays in place, so the lookup gets as far as reading the record and fails
    // there.
    write_file(register_perch(home_, {"broken-" + std::to_string(i), "test-session"}) / "info.json", "{not json");
  }
  // The second round would differ if the count of notes carried over: with one broken perch it
  // could still pass, but with three the notes would give way to a sum.
  for (int resolution = 0; resolution < 2; ++resolution) {
    EXPECT_FALSE(resolve().has_value());
    EXPECT_EQ(err_.str(), GetParam().notes) << "resolution " << resolution + 1;
  }
}

// Notes are compared as one string, so the folders must be visited in name order. With
// single-digit numbers that is also the order of i.
std::string skipped_note(int i) {
  return "vesk hook-idle: skipped perch broken-" + std::to_string(i) + ": info.json is unusable: not JSON\n";
}

// Three is the last count without a sum line; four gives the notes for 0, 1 and 2 and then "1
// more".
INSTANTIATE_TEST_SUITE_P(
    Table, SkippedNotesTest,
    testing::Values(SkippedCase{1, skipped_note(0)},
                    SkippedCase{3, skipped_note(0) + skipped_note(1) + skipped_note(2)},
                    SkippedCase{4, skipped_note(0) + skipped_note(1) + skipped_note(2) +
                                       "vesk hook-idle: 1 more unusable perch folders\n"}));

struct BadRecordCase {
  std::string name;
  std::string info;
  std::string why;  // what the note says of the record
};

void PrintTo(const BadRecordCase& c, std::ostream* os) { *os << c.name; }

// Shared by the rows where the pid is absent, a string, or out of range: the note does not tell
// these apart.
const std::string not_a_pid = R"(info.json is unusable: member "pid" is not a process id)";

class BadRecordTest : public ResolvePerchTest, public testing::WithParamInterface<BadRecordCase> {};

// A bad record is skipped with one note, and a good perch after it still resolves.
TEST_P(BadRecordTest, IsSkippedWithANote) {
  const fs::path bad = register_perch(home_, {"a-bad", "test-session"});
  // An empty info stands for no file at all, not for an empty file.
  if (GetParam().info.empty()) {
    fs::remove(bad / "info.json");
  } else {
    write_file(bad / "info.json", GetParam().info);
  }
  // Sorts after "a-bad", so the bad record is met before the good one can end the search.
  register_perch(home_, {"b-good", "test-session"});
  const auto perch = resolve();
  ASSERT_TRUE(perch.has_value());
  EXPECT_EQ(perch->id, "b-good");
  const std::string err = err_.str();
  EXPECT_TRUE(err.starts_with("vesk hook-idle: skipped perch a-bad: ")) << err;
  EXPECT_NE(err.find(GetParam().why), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Each record is wrong in one respect, so the note can be pinned to it. The pid 4294967296 is
// 2^32: cut down to 32 bits it would become 0, so the range has to be checked before any
// narrowing.
INSTANTIATE_TEST_SUITE_P(
    Table, BadRecordTest,
    testing::Values(BadRecordCase{"missing", "", "info.json: No such file or directory"},
                    BadRecordCase{"not_json", "{not json", "info.json is unusable: not JSON"},
                    BadRecordCase{"array", R"(["test-session"])", "is unusable: not a JSON object"},
                    BadRecordCase{"session_not_string", R"({"session_id":1,"pid":1,"mode":"listen"})",
                                  R"(no string member "session_id")"},
                    BadRecordCase{"no_pid", R"({"session_id":"test-session","mode":"listen"})", not_a_pid},
                    BadRecordCase{"pid_string", R"({"session_id":"test-session","pid":"1","mode":"listen"})",
                                  not_a_pid},
                    // 0 and below would signal a whole process group: no number to try, not a dead process.
                    BadRecordCase{"pid_zero", R"({"session_id":"test-session","pid":0,"mode":"listen"})", not_a_pid},
                    BadRecordCase{"pid_negative", R"({"session_id":"test-session","pid":-1,"mode":"listen"})",
                                  not_a_pid},
                    BadRecordCase{"pid_too_big",
                                  R"({"session_id":"test-session","pid":4294967296,"mode":"listen"})", not_a_pid},
                    BadRecordCase{"no_mode", R"({"session_id":"test-session","pid":1})", R"(no string member "mode")"}));

TEST(ProcessIsAlive, TellsLiveFromDead) {
  EXPECT_TRUE(vesk::process_is_alive(::getpid()));
#ifndef _WIN32
  EXPECT_TRUE(vesk::process_is_alive(1));  // not ours to signal, but alive; Windows has no process 1
#endif
  EXPECT_FALSE(vesk::process_is_alive(dead_pid()));
  // On POSIX, signal 0 sent to pid 0 reaches the caller's own group and succeeds, so 0 must be
  // turned down before the system is asked.
  EXPECT_FALSE(vesk::process_is_alive(0));
}

}  // namespace
