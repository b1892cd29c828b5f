/*
 * Tests the scaffolding that the scenarios stand on: the environment guard and lock, the sandbox
 * with its log of seeded files, the block that holds all of these, the sentinel's readers and
 * judge, and the traces that add a vesk run's details to a failing check. The runs are filled in
 * by finished_run, and tests change fields of their output before handing them to a RunTrace or to
 * a function that words a message. Failures that are meant to happen are caught by gtest's own
 * test helpers, so their text can be compared without failing the test. The environment tests work
 * on this process's real variables, so values they plant are removed again before later tests can
 * see them.
 */
#include "suite/env_guard.hpp"
#include "suite/env_lock.hpp"
#include "suite/files.hpp"
#include "suite/fixtures.hpp"
#include "suite/product.hpp"
#include "suite/sandbox.hpp"
#include "suite/scenario_block.hpp"
#include "suite/sentinel.hpp"
#include "suite/text.hpp"
#include "suite/vesk_run.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testkit/environment.hpp"
#include "testkit/temp_dir.hpp"

// POSIX leaves this declaration to the program. The raw array is needed because get_env looks up
// one name and says nothing about where it stands among the others.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using suite::EnvGuard;

using testkit::get_env;
using testkit::set_env;

// Each case: what the three variables held before the guard, and the version given to it.
struct GuardCase {
  const char* description;
  // An empty optional means the variable is absent, while "" means it is set to nothing. The guard
  // has to keep these two apart when it restores.
  std::optional<std::string> kov_home, plugin_root, override_version;
  // An empty optional asks the guard to remove KOV_OVERRIDE_PKG_VERSION for the block, not to
  // leave it as it was.
  std::optional<std::string_view> version;
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as
// GuardCase; otherwise a failing case is printed as raw bytes in place of its description.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.description; }

class EnvGuardTest : public testing::TestWithParam<GuardCase> {};

// Puts the three variables into the case's starting state, holds a guard for an inner block, and
// compares the environment inside that block and after it. The closing brace of the block is what
// triggers the restoration.
TEST_P(EnvGuardTest, SetsForTheBlockAndRestoresExactly) {
  const auto& c = GetParam();
  // An empty optional removes the variable here, so a case does not depend on what an earlier one
  // left behind.
  set_env("KOV_HOME", c.kov_home);
  set_env("CLAUDE_PLUGIN_ROOT", c.plugin_root);
  set_env("KOV_OVERRIDE_PKG_VERSION", c.override_version);
  {
    // The guard needs a name: an unnamed result would be destroyed at the end of this statement
    // and restore everything before the checks below.
    auto guard = EnvGuard::set("/sandbox/home", "/sandbox/root", c.version);
    EXPECT_EQ(get_env("KOV_HOME"), "/sandbox/home");
    EXPECT_EQ(get_env("CLAUDE_PLUGIN_ROOT"), "/sandbox/root");
    // The view is turned into a string so both sides have the same optional type. In the last
    // table row the variable starts as "9.9.9", must be absent here because the version is empty,
    // and must be "9.9.9" again after the block.
    EXPECT_EQ(get_env("KOV_OVERRIDE_PKG_VERSION"),
              c.version ? std::optional<std::string>(*c.version) : std::nullopt);
  }
  // Comparing whole optionals catches both a wrong value and a variable that came back empty where
  // it had been absent.
  EXPECT_EQ(get_env("KOV_HOME"), c.kov_home) << c.description;
  EXPECT_EQ(get_env("CLAUDE_PLUGIN_ROOT"), c.plugin_root) << c.description;
  EXPECT_EQ(get_env("KOV_OVERRIDE_PKG_VERSION"), c.override_version) << c.description;
  set_env("KOV_HOME", std::nullopt);
  set_env("CLAUDE_PLUGIN_ROOT", std::nullopt);
  set_env("KOV_OVERRIDE_PKG_VERSION", std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvGuardTest,
    testing::Values(GuardCase{"all absent stay absent", std::nullopt, std::nullopt, std::nullopt, "1.10.10"},
                    GuardCase{"earlier values come back", "/a", "/b", "0.1.0", "1.10.10"},
                    GuardCase{"empty values come back empty, not absent", "", "", "", "1.10.10"},
                    GuardCase{"version absent removes an earlier one for the block", "/a", std::nullopt,
                              "9.9.9", std::nullopt}));

// A scenario that fails by throwing leaves its block through stack unwinding, so restoration has
// to happen in the guard's destructor and not in code placed after the checks.
TEST(EnvGuard, RestoresWhileAFailureUnwinds) {
  set_env("KOV_HOME", std::nullopt);
  try {
    auto guard = EnvGuard::set("/x", "/y", std::nullopt);
    throw std::runtime_error("check failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get_env("KOV_HOME"), std::nullopt);
  EXPECT_EQ(get_env("CLAUDE_PLUGIN_ROOT"), std::nullopt);
}

// Where each name stands in our environment, in environ's order.
std::vector<std::string> guarded_names_in_environment_order() {
  std::vector<std::string> names;
  // The array ends with a null pointer and has no stored length, so the loop stops there.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    for (const auto name : suite::GUARDED_VARIABLES) {
      // The size test comes first because it keeps the index name.size() inside the text. The test
      // for = then demands a whole name: an entry KOV_HOME_X=1 begins with KOV_HOME but has _ at
      // that position, so it is not taken.
      if (text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '=') {
        names.emplace_back(name);
      }
    }
  }
  return names;
}

// setenv appends a name that is absent, so with all three removed during the
// block, the order in environ afterwards is the order of restoration.
TEST(EnvGuard, RestoresInTheGuardedOrder) {
  // Set in the reverse of the order expected at the end, so the order these calls leave behind
  // cannot pass for the order of restoration.
  set_env("KOV_OVERRIDE_PKG_VERSION", "0.1.0");
  set_env("CLAUDE_PLUGIN_ROOT", "/b");
  set_env("KOV_HOME", "/a");
  {
    auto guard = EnvGuard::set("/x", "/y", "1.10.10");
    // This runs after the guard has taken its copy of the old values, so removing the variables
    // loses nothing. Had they stayed, restoring would replace values in place and reveal no order.
    for (const auto name : suite::GUARDED_VARIABLES) set_env(std::string(name), std::nullopt);
  }
  EXPECT_EQ(guarded_names_in_environment_order(),
            (std::vector<std::string>{"KOV_HOME", "CLAUDE_PLUGIN_ROOT", "KOV_OVERRIDE_PKG_VERSION"}));
  // The list above compares names alone, so this adds that an old value came back and not the
  // guard's "/x".
  EXPECT_EQ(get_env("KOV_HOME"), "/a");
  for (const auto name : suite::GUARDED_VARIABLES) set_env(std::string(name), std::nullopt);
}

// The exception destroys the first lock while the stack unwinds, which releases it. The second
// request, from the same thread, can then succeed; a holder's failure leaves no lasting mark on
// the lock.
TEST(EnvLock, IsTakenAgainAfterAHolderFailed) {
  try {
    auto lock = suite::acquire_env_lock();
    throw std::runtime_error("scenario failed");
  } catch (const std::runtime_error&) {
  }
  auto lock = suite::acquire_env_lock();
  EXPECT_TRUE(lock.owns_lock());
}

TEST(Sandbox, IsFreshPrivateAndRemovedWithItsContents) {
  // Declared outside the block because the paths are still needed once both sandboxes are gone.
  fs::path root, other;
  {
    // Two sandboxes are open at once, so different names show that they are separate folders and
    // not one name used again after removal.
    suite::Sandbox sandbox, second;
    root = sandbox.path();
    other = second.path();
    EXPECT_NE(root, other);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    // The mask keeps the permission bits of other users: mode 0700 gives 0 and passes, while 0755
    // leaves 5 and fails. Group bits are not looked at.
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::others_all, fs::perms::none);
    // Nested folders with a file in them make the later check show a recursive removal; removing
    // an empty folder would not be enough.
    fs::create_directories(root / "veskery" / "p");
    suite::write_file_exact(root / "veskery" / "p" / "ready", "");
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(other));
}

// Makes four writes, one of them a repeat and one outside the sandbox, and expects two log
// entries.
TEST(Sandbox, RemembersWhatWasWrittenIntoItAndNothingElse) {
  suite::Sandbox sandbox;
  testkit::TempDir elsewhere;
  // The write helpers receive a path and no log, so the open sandbox has to be reachable as the
  // current one before they run.
  EXPECT_EQ(suite::SeedLog::current(), &sandbox.seeded());
  suite::write_sentinel_raw(sandbox.path(), "first");
  suite::write_changelog(sandbox.path());
  suite::write_sentinel_raw(sandbox.path(), "second");
  // Goes to a folder that is not under the sandbox, so it must not enter the log although the
  // sandbox is open at the time.
  suite::write_file_exact(elsewhere.path() / "outside", "not seeded");

  const auto files = sandbox.seeded().files();
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].relative, "last-seen-version.json");
  EXPECT_EQ(files[0].bytes, "second");  // the last write, in the place of the first
  EXPECT_EQ(files[1].relative, "CHANGELOG.md");
  EXPECT_EQ(files[1].bytes, suite::SIX_ENTRY_CHANGELOG);
}

// Sandboxes can nest, and the current log must fall back to the outer one when the inner one ends.
// Otherwise later writes would be recorded through a pointer to a destroyed log.
TEST(Sandbox, AnEndedSandboxsLogIsNoLongerCurrent) {
  suite::Sandbox outer;
  // Kept past the inner block purely as an address to compare; it must not be dereferenced once
  // inner has ended.
  const suite::SeedLog* inner_log = nullptr;
  {
    suite::Sandbox inner;
    inner_log = &inner.seeded();
    EXPECT_EQ(suite::SeedLog::current(), inner_log);  // the newest open log
  }
  EXPECT_NE(suite::SeedLog::current(), inner_log);
  EXPECT_EQ(suite::SeedLog::current(), &outer.seeded());
  // Shows that the outer log works again as well as being current: the write must land in it,
  // making one entry.
  suite::write_sentinel_raw(outer.path(), "after the inner one ended");
  ASSERT_EQ(outer.seeded().files().size(), 1u);
}

TEST(Sandbox, PerchRecordsMarkBothProcessIds) {
  suite::Sandbox sandbox;
  suite::register_perch(sandbox.path(), "p");
  const auto files = sandbox.seeded().files();
  // The entries follow the order of writing: first the empty-handed marker file, which has no
  // process id to mark, then the JSON record with two.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].relative, "veskery/p/ready");
  EXPECT_TRUE(files[0].own_pid_at.empty());
  EXPECT_EQ(files[1].relative, "veskery/p/info.json");
  const std::string& record = files[1].bytes;
  ASSERT_EQ(files[1].own_pid_at.size(), 2u);
  // A span is an offset and a length into the file's bytes. The text it covers must be exactly the
  // process id, neither a digit short nor one character into the JSON around it.
  for (const auto& span : files[1].own_pid_at) {
    EXPECT_EQ(record.substr(span.offset, span.length), std::to_string(suite::suite_pid_as_vesk_sees_it()));
  }
  // Steps back from each id over its key: "pid": with its quotes and colon is 6 characters and
  // "parent_pid": is 13. The opening quote matters, since without it pid": would match the end of
  // the longer key too.
  EXPECT_EQ(record.substr(files[1].own_pid_at[0].offset - 6, 6), R"("pid":)");
  EXPECT_EQ(record.substr(files[1].own_pid_at[1].offset - 13, 13), R"("parent_pid":)");
}

// Leaves the block by an exception and then checks the folder, the three variables and the lock
// one after another, so a part that is released only on the normal path shows up.
TEST(ScenarioBlock, HoldsLockSandboxAndGuardThenReleasesAllEvenOnFailure) {
  // The starting states differ on purpose: two variables hold values and one is absent, so both
  // ways of restoring are covered.
  set_env("KOV_HOME", "/before");
  set_env("CLAUDE_PLUGIN_ROOT", std::nullopt);
  set_env("KOV_OVERRIDE_PKG_VERSION", "0.1.0");
  fs::path root;
  try {
    // With no version given, the override set just above must vanish for the duration of the
    // block.
    suite::ScenarioBlock block(std::nullopt);
    root = block.sandbox().path();
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(get_env("KOV_HOME"), root.string());
    EXPECT_EQ(get_env("CLAUDE_PLUGIN_ROOT"), root.string());
    EXPECT_EQ(get_env("KOV_OVERRIDE_PKG_VERSION"), std::nullopt);
    throw std::runtime_error("check failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(get_env("KOV_HOME"), "/before");
  EXPECT_EQ(get_env("CLAUDE_PLUGIN_ROOT"), std::nullopt);
  EXPECT_EQ(get_env("KOV_OVERRIDE_PKG_VERSION"), "0.1.0");
  EXPECT_TRUE(suite::acquire_env_lock().owns_lock());  // released, or this would hang
  // CLAUDE_PLUGIN_ROOT needs no clearing here because the block has already put it back to absent.
  set_env("KOV_HOME", std::nullopt);
  set_env("KOV_OVERRIDE_PKG_VERSION", std::nullopt);
}

// gtest builds a new fixture for every test, so each begins with an empty sandbox of its own and
// no sentinel in it.
class SentinelTest : public testing::Test {
 protected:
  suite::Sandbox sandbox_;
  const fs::path& root() { return sandbox_.path(); }
};

TEST_F(SentinelTest, WriteIsCompactWithoutLineEndAndReplacesWholly) {
  // The longer text goes first: if the second write did not cut the file down, the tail of this
  // one would remain after it.
  suite::write_sentinel(root(), "1.10.9-long-pre-release");
  suite::write_sentinel(root(), "1.10.10");
  // The 21 bytes are the two braces, 9 for "version" with its quotes, 1 for the colon and 9 for
  // "1.10.10" with its quotes. A space or a line end would make it more.
  EXPECT_EQ(fs::file_size(suite::sentinel_path(root())), 21u);
  EXPECT_EQ(suite::read_sentinel(root()), R"({"version":"1.10.10"})");
  EXPECT_EQ(suite::sentinel_path(root()), root() / "last-seen-version.json");
}

TEST_F(SentinelTest, RawWriteKeepsTextUnchanged) {
  suite::write_sentinel_raw(root(), "not-json-at-all-just-garbage");
  EXPECT_EQ(suite::read_sentinel(root()), "not-json-at-all-just-garbage");
}

struct ReadCase {
  const char* description;
  std::optional<std::string> content;  // nothing: no file
  // An empty optional means the file read as nothing, which differs from the empty string that an
  // existing empty file gives.
  std::optional<std::string> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.description; }

class ReadSentinelTest : public testing::TestWithParam<ReadCase> {
 protected:
  suite::Sandbox sandbox_;
};

TEST_P(ReadSentinelTest, NeverFails) {
  // Without content no file is written, which is how the missing case comes about in the fresh
  // sandbox.
  if (GetParam().content) suite::write_sentinel_raw(sandbox_.path(), *GetParam().content);
  EXPECT_EQ(suite::read_sentinel(sandbox_.path()), GetParam().expected) << GetParam().description;
}

// The byte FF cannot occur in UTF-8, so that file reads as nothing and causes no error. The valid
// row ends in a line end and expects it back, so reading does not trim.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadSentinelTest,
    testing::Values(ReadCase{"missing", std::nullopt, std::nullopt},
                    ReadCase{"empty", "", ""},
                    ReadCase{"invalid UTF-8", std::string("{\"version\":\"\xFF\"}"), std::nullopt},
                    ReadCase{"valid", "{\"version\":\"1.10.9\"}\n", "{\"version\":\"1.10.9\"}\n"}));

// A sentinel's text, the version it should name and the reason for refusing it. The reason is just
// the middle of the message; the test adds the words around it and the text shown.
struct JudgeCase {
  const char* description;
  std::string text;
  std::string_view version;
  const char* why;  // nullptr: the sentinel names the version
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.description; }

class SentinelNamesTest : public testing::TestWithParam<JudgeCase> {};

TEST_P(SentinelNamesTest, JudgesByContentAndShowsWhatStoodThere) {
  const JudgeCase& c = GetParam();
  // The judge gives an AssertionResult, which carries its explanation with it, so the test can
  // compare the whole message as well as the verdict.
  const testing::AssertionResult result = suite::sentinel_names(c.text, c.version);
  if (c.why == nullptr) {
    EXPECT_TRUE(result) << result.message();
    return;
  }
  EXPECT_FALSE(result);
  // Through a Message, as the result's own text went: it shows a NUL as \0.
  EXPECT_EQ(result.message(),
            (testing::Message() << "the sentinel " << c.why << "; it holds: " << suite::shown(c.text)).GetString());
}

// A number such as 1.10 is valid JSON, so it is refused for its type and not as broken text. The
// NUL rows append '\0' to a std::string because a literal converted from a pointer would end
// there. For depth, the outer object is one level: 511 arrays in it make 512 and pass, 512 make
// 513 and fail. The last row opens 16777216 arrays and closes none, yet expects the depth message,
// so the bound must act before the text's end is reached.
INSTANTIATE_TEST_SUITE_P(
    Table, SentinelNamesTest,
    testing::Values(
        JudgeCase{"compact", R"({"version":"1.10.10"})", "1.10.10", nullptr},
        JudgeCase{"spaced, with a line end", "{ \"version\" : \"1.10.10\" }\n", "1.10.10", nullptr},
        JudgeCase{"extra members", R"({"announced_by":"vesk","version":"1.10.10"})", "1.10.10", nullptr},
        JudgeCase{"a longer version", R"({"version":"1.10.100"})", "1.10.10",
                  R"(names version "1.10.100", not "1.10.10")"},
        JudgeCase{"a shorter version", R"({"version":"1.10.1"})", "1.10.10", R"(names version "1.10.1", not "1.10.10")"},
        JudgeCase{"torn: no closing brace", R"({"version":"1.10.10")", "1.10.10", "is not JSON"},
        JudgeCase{"the version as bare text", "1.10.10", "1.10.10", "is not JSON"},
        JudgeCase{"empty", "", "1.10.10", "is not JSON"},
        JudgeCase{"the version in another member", R"({"old":"1.10.10"})", "1.10.10", R"(has no member "version")"},
        JudgeCase{"an array", R"(["1.10.10"])", "1.10.10", "is JSON but not an object"},
        JudgeCase{"a version that is not a string", R"({"version":1.10})", "1.10.10",
                  R"(has a member "version" that is not a string)"},
        JudgeCase{"an object as the version", R"({"version":{"is":"1.10.10"}})", "1.10.10",
                  R"(has a member "version" that is not a string)"},
        JudgeCase{"the version only in a nested object", R"({"old":{"version":"1.10.10"}})", "1.10.10",
                  R"(has no member "version")"},
        JudgeCase{"a NUL, then junk", std::string(R"({"version":"1.10.10"})") + '\0' + "junk{", "1.10.10",
                  "is not JSON"},
        JudgeCase{"a NUL at the end", std::string(R"({"version":"1.10.10"})") + '\0', "1.10.10", "is not JSON"},
        JudgeCase{"other trailing text", R"({"version":"1.10.10"}junk)", "1.10.10", "is not JSON"},
        JudgeCase{"the version due, then another", R"({"version":"1.10.10","version":"1.10.9"})", "1.10.10",
                  R"(has the member "version" 2 times, so which version it names is unclear)"},
        JudgeCase{"another version, then the one due", R"({"version":"1.10.9","version":"1.10.10"})", "1.10.10",
                  R"(has the member "version" 2 times, so which version it names is unclear)"},
        JudgeCase{"nesting to the bound beside the version",
                  R"({"version":"1.10.10","deep":)" + std::string(511, '[') + std::string(511, ']') + "}", "1.10.10",
                  nullptr},
        JudgeCase{"nesting past the bound beside the version",
                  R"({"version":"1.10.10","deep":)" + std::string(512, '[') + std::string(512, ']') + "}", "1.10.10",
                  "is nested more than 512 levels deep, past what the suite reads"},
        JudgeCase{"16 MiB of nested arrays", std::string(std::size_t{16} << 20, '['), "1.10.10",
                  "is nested more than 512 levels deep, past what the suite reads"}));

// The path exists but cannot be read as a file; the reader must answer as it does for a missing
// sentinel and not throw.
TEST_F(SentinelTest, DirectoryInPlaceReadsAsNothing) {
  fs::create_directory(suite::sentinel_path(root()));
  EXPECT_EQ(suite::read_sentinel(root()), std::nullopt);
}

TEST_F(SentinelTest, WriteIntoMissingFolderThrowsWithThePath) {
  try {
    suite::write_sentinel(root() / "missing", "1.10.10");
    // FAIL returns from the test and does not throw, so the handler below does not take it for the
    // expected error.
    FAIL() << "expected a write error";
  } catch (const std::system_error& e) {
    // The path in the message tells which file could not be written; the system's own error text
    // would not.
    EXPECT_NE(std::string(e.what()).find("missing/last-seen-version.json"), std::string::npos) << e.what();
  }
}

}  // namespace

namespace {

// Builds a run as if vesk had ended with the given status. One half of the status is filled: {0,
// nullopt} is an exit code and {nullopt, SIGSEGV} an end by signal. The output stays empty until a
// test fills it.
suite::VeskRun finished_run(testkit::ExitStatus status) {
  suite::VeskRun run;
  run.output.status = status;
  run.scenario = "some_scenario";
  run.command.program = "/bin/vesk";
  return run;
}

// EXPECT_NONFATAL_FAILURE passes when its block reports exactly one nonfatal failure that contains
// the given text. The trace must be created inside that block and before the failure, since it
// adds its text while it stands.
TEST(RunTrace, AFailureShowsTheExitStatusAndWhatTheReadersFound) {
  const auto run = finished_run({std::nullopt, SIGSEGV});
  EXPECT_NONFATAL_FAILURE(
      {
        const suite::RunTrace trace(run, __FILE__, __LINE__);
        ADD_FAILURE() << "assertion failed: output.status.success()";
      },
      "vesk run ended: signal: 11 (SIGSEGV)");
  EXPECT_NONFATAL_FAILURE(
      {
        const suite::RunTrace trace(run, __FILE__, __LINE__);
        suite::trace_finding("last-seen-version.json read as nothing: it is a FIFO");
        ADD_FAILURE() << "sentinel must still exist";
      },
      "last-seen-version.json read as nothing: it is a FIFO");
}

// The text of every failure `judge` reports while a trace of `run` stands.
template <typename Judge>
std::string failures_traced(const suite::VeskRun& run, Judge judge) {
  testing::TestPartResultArray results;
  {
    // Diverts failures of this thread into results. It is created before the trace and so
    // destroyed after it, which keeps the failures away from the real test for as long as the
    // trace stands.
    const testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    const suite::RunTrace trace(run, __FILE__, __LINE__);
    judge();
  }
  std::string text;
  // The message of a part result includes the trace text that gtest appends, which is what the
  // callers search.
  for (int i = 0; i < results.size(); ++i) text += results.GetTestPartResult(i).message();
  return text;
}

// Whichever check fails after a run, its report shows what vesk wrote, quoted;
// held open or past the bound, the run's own failure shows it instead.
TEST(RunTrace, AFailureShowsWhatVeskWroteOnStdoutAndStderr) {
  auto run = finished_run({0, std::nullopt});
  run.output.stderr_bytes = "vesk: cannot find module 'sqlite3'\n";
  // A raw string, so the line end of stderr is expected as a backslash and an n. The empty stdout
  // is still shown, as a pair of quotes.
  const std::string stream_line = R"(vesk's stdout: ""; stderr: "vesk: cannot find module 'sqlite3'\n")";
  EXPECT_TRUE(suite::contains(failures_traced(run, [] { ADD_FAILURE() << "version-change message must be in spool"; }),
                              stream_line));
  run.output.output_held_open = true;
  EXPECT_FALSE(suite::contains(failures_traced(run, [] { ADD_FAILURE() << "held open"; }), "vesk's stdout: "));
}

struct SentinelWordsCase {
  std::string_view sentinel;
  bool says_why;  // the text holds the version but is no JSON object naming it
};

void PrintTo(const SentinelWordsCase& c, std::ostream* os) { *os << c.sentinel; }

class SentinelWords : public testing::TestWithParam<SentinelWordsCase> {};

// A check stricter than a substring says, in the trace, why holding the version is not enough.
TEST_P(SentinelWords, SayWhyAVersionInTheTextIsNotEnough) {
  const std::string text = failures_traced(finished_run({0, std::nullopt}), [] {
    EXPECT_TRUE(suite::sentinel_names(GetParam().sentinel, "1.10.10")) << "assertion failed";
  });
  EXPECT_EQ(suite::contains(text, "the sentinel holds 1.10.10 but is not a JSON object naming it, so a vesk reading it "
                                  "back would take it as malformed"),
            GetParam().says_why)
      << text;
  // Also needed for the rows that expect no explanation: it shows that the check did fail, so the
  // explanation was left out and not merely lost along with the whole report.
  EXPECT_TRUE(suite::contains(text, "assertion failed")) << text;
}

// In the row with 1.10.100 a substring search would find 1.10.10, yet no explanation is expected:
// the text is a well-formed object that names another version. The rows marked true either break
// the JSON or lack a string member "version".
INSTANTIATE_TEST_SUITE_P(Table, SentinelWords,
                         testing::Values(SentinelWordsCase{"1.10.10", true},
                                         SentinelWordsCase{R"({"version":1.10.10})", true},
                                         SentinelWordsCase{R"(["1.10.10"])", true},
                                         SentinelWordsCase{R"({"other":"1.10.10"})", true},
                                         SentinelWordsCase{R"({"version":"1.10.100"})", false},
                                         SentinelWordsCase{R"({"version":"1.10.9"})", false}));

// The number of processes left behind and the two exact texts for it: the note, with its line end,
// and the line that closes the run's account.
struct LeftRunningCase {
  std::size_t count;
  const char* note;
  const char* ended;
};

void PrintTo(const LeftRunningCase& c, std::ostream* os) { *os << c.count; }

class LeftRunningWords : public testing::TestWithParam<LeftRunningCase> {};

TEST_P(LeftRunningWords, NoteAndRunEndedLineCountTheProcesses) {
  const LeftRunningCase& c = GetParam();
  EXPECT_EQ(suite::left_running_note("some_scenario", c.count), c.note);
  auto run = finished_run({0, std::nullopt});
  run.output.left_running = c.count;
  EXPECT_EQ(suite::run_ended_line(run.output), c.ended);
}

// One and two are enough to cover the wording: 1 takes "process" and "it", 2 takes "processes" and
// "them".
INSTANTIATE_TEST_SUITE_P(
    Table, LeftRunningWords,
    testing::Values(
        LeftRunningCase{1,
                        "NOTE: some_scenario: vesk left 1 process running after it exited; the suite ended it before "
                        "judging.\n",
                        "vesk run ended: exit status: 0; the suite then ended 1 process it left running"},
        LeftRunningCase{2,
                        "NOTE: some_scenario: vesk left 2 processes running after it exited; the suite ended them "
                        "before judging.\n",
                        "vesk run ended: exit status: 0; the suite then ended 2 processes it left running"}));

TEST(RunEndedLine, ARunThatLeftNothingEndsAtTheStatus) {
  EXPECT_EQ(suite::run_ended_line(finished_run({0, std::nullopt}).output), "vesk run ended: exit status: 0");
}

// A suite started from inside a vesk session must not hand that session to the hook.
TEST(HookIdleCommand, TheSuitesOwnSessionVariablesDoNotReachTheHook) {
  const std::vector<std::string> session{"VESK_ECHO_COMMUNE", "VESK_SESSION_ID", "VESK_HANDOFF_CHILD",
                                         "VESK_SKIP_RESUME"};
  // Restores the variables when the test ends, so the session names do not leak into later tests.
  testkit::ScopedEnv ours;
  for (const auto& name : session) ours.set(name, "from the suite's session");
  // Applies the command's edits to the present environment and yields NAME=value entries, the list
  // a child would get. Nothing is started.
  const std::vector<std::string> child =
      testkit::environment_with(suite::hook_idle_command(fs::path("home"), "1.2.3").child_command().env_edits);
  for (const auto& name : session) {
    // The = makes the match a whole name, and an entry with an empty value would still count: the
    // variables have to be absent, not blank.
    const auto inherited = [&](const std::string& entry) { return entry.starts_with(name + "="); };
    EXPECT_EQ(std::count_if(child.begin(), child.end(), inherited), 0) << name;
  }
  EXPECT_EQ(std::count(child.begin(), child.end(), "KOV_OVERRIDE_PKG_VERSION=1.2.3"), 1);
}

// Ends a trace without any failure, then reports a finding while no trace stands, which must be
// accepted and dropped.
TEST(RunTrace, APassingRunBuildsNoReproducer) {
  const auto run = finished_run({0, std::nullopt});
  {
    const suite::RunTrace trace(run, __FILE__, __LINE__);
    suite::trace_finding("something odd");
  }
  suite::trace_finding("outside a run: dropped");
  // Looks at the properties recorded on the running test, so nothing else in this test may record
  // one.
  EXPECT_EQ(testing::UnitTest::GetInstance()->current_test_info()->result()->test_property_count(), 0);
}

// What the readers found reaches the failure, each text once however often
// it was found (a spool is read by more than one check), beside another.
TEST(RunTrace, EachFindingReachesTheFailureOnce) {
  const auto run = finished_run({0, std::nullopt});
  testing::TestPartResultArray failures;
  {
    const testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    const suite::RunTrace trace(run, __FILE__, __LINE__);
    suite::trace_finding("spool.db read as nothing: it is a FIFO");
    suite::trace_finding("last-seen-version.json read as nothing: it is a FIFO");
    // The repeat comes after a different finding, so dropping only neighbouring duplicates would
    // not be enough.
    suite::trace_finding("spool.db read as nothing: it is a FIFO");
    ADD_FAILURE() << "version-change message must be in spool";
  }
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  const auto count = [&](std::string_view text) {
    std::size_t n = 0;
    // The search resumes one character after the last hit and stops at npos, so a second copy
    // anywhere in the message is counted.
    for (auto at = message.find(text); at != std::string::npos; at = message.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("spool.db read as nothing: it is a FIFO"), 1u) << message;
  EXPECT_EQ(count("last-seen-version.json read as nothing: it is a FIFO"), 1u) << message;
}

TEST(RunTrace, HeldOpenOutputIsShownCut) {
  auto run = finished_run({0, std::nullopt});
  // Three times the limit, while the message must stay under twice the limit with its own words
  // included; that is possible only if the text is cut.
  run.output.stdout_bytes = std::string(3 * suite::SHOWN_TEXT_LIMIT, 'o');
  const std::string message = suite::held_open_message(run.output);
  EXPECT_TRUE(message.starts_with("vesk's stdout or stderr stayed open after vesk exited")) << message;
  EXPECT_LT(message.size(), 2 * suite::SHOWN_TEXT_LIMIT);
}

TEST(RunTrace, OutputPastTheBoundSaysHowMuchWasReadAndShowsItCut) {
  auto run = finished_run({std::nullopt, SIGKILL});
  run.output.output_over_limit = true;
  run.output.stdout_bytes = std::string(3 * suite::SHOWN_TEXT_LIMIT, 'o');
  // More than 64 MiB, which is 67108864 bytes, and far more than the bytes stored above. The
  // message must therefore report this counter and not the length of the stored text.
  run.output.stdout_read = 70'000'000;
  run.output.stderr_bytes = "vesk: \xFF";
  // Matches the stored text: 6 characters of "vesk: " and the one byte FF. That byte is not UTF-8
  // and appears at the end of the message as the replacement character, EF BF BD.
  run.output.stderr_read = 7;
  const std::string message = suite::over_limit_message(run.output);
  EXPECT_TRUE(message.starts_with("vesk wrote more than the 64 MiB the suite keeps of its stdout or stderr, so the "
                                  "suite ended it and what it started: 70000000 bytes of stdout and 7 bytes of "
                                  "stderr read by then"))
      << message;
  // Of three limits' worth of text one is shown, so two are reported as left out.
  EXPECT_NE(message.find(fmt::format("[... {} bytes left out ...]", 2 * suite::SHOWN_TEXT_LIMIT)), std::string::npos);
  EXPECT_TRUE(message.ends_with(" stderr: vesk: \xEF\xBF\xBD")) << message;
  EXPECT_LT(message.size(), 2 * suite::SHOWN_TEXT_LIMIT);
}

}  // namespace
