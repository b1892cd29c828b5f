/*
 * Calls the idle hook inside the test process and checks what it leaves on disk and on the error
 * stream. A typical case registers perches, seeds a sentinel, runs one stop with a session's JSON
 * and reads the sentinel, spools and markers back. The sentinel decides the path: an older version
 * queues a notice before the rewrite to 1.10.10, an equal one stays as it is, and a missing or
 * unusable one is replaced without a notice. Guards that end a stop early must leave all of this
 * alone. The last tests cover how a notice and the echo commune exclude each other.
 */
#include "hook_idle.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "echo_commune.hpp"
#include "sentinel.hpp"
#include "spool.hpp"
#include "hook_idle_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::test_support::register_perch;
using vesk::test_support::read_file;
using vesk::test_support::version_change_bodies;
using vesk::test_support::write_file;

using vesk::test_support::HookIdleTest;
using vesk::test_support::own_input;

struct MismatchCase {
  std::string name;
  std::string old_version;
  std::string changelog;
  std::string step_count;
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class MismatchTest : public HookIdleTest, public testing::WithParamInterface<MismatchCase> {};

TEST_P(MismatchTest, QueuesOneNoticeThenRewritesTheSentinel) {
  const MismatchCase& c = GetParam();
  // Replaces the changelog that SetUp already wrote, so the step count comes from this case's
  // text.
  write_file(home_ / "CHANGELOG.md", c.changelog);
  register_perch(home_, {"test-vesk", "test-session"});
  seed_sentinel(R"({"version":")" + c.old_version + R"("})");

  EXPECT_EQ(run(), 0);

  const auto bodies = version_change_bodies(spool("test-vesk"));
  ASSERT_EQ(bodies.size(), 1u);
  // A braced list in a range-for needs a single element type, hence the std::string around the
  // middle literal.
  for (const std::string& fragment :
       {"<old>" + c.old_version + "</old>", std::string("<new>1.10.10</new>"),
        "<step_count>" + c.step_count + "</step_count>"}) {
    EXPECT_NE(bodies[0].find(fragment), std::string::npos) << fragment << " in\n" << bodies[0];
  }
  EXPECT_EQ(sentinel(), R"({"version":"1.10.10"})");
  EXPECT_EQ(err_.str(), "");
  // The next stop has nothing left to announce.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(version_change_bodies(spool("test-vesk")).size(), 1u);
}

// The steps run from just after the old version up to the new one: 1.10.5 gives 1.10.6, 1.10.7,
// 1.10.8, 1.10.9 and 1.10.10, so 5. Versions must compare by number, as plain text would sort
// 1.10.10 before 1.10.9. The last row's changelog has no entry for 1.10.10, and the notice still
// goes out with a count of 1.
INSTANTIATE_TEST_SUITE_P(
    Table, MismatchTest,
    testing::Values(
        MismatchCase{"one_step", "1.10.9", std::string(vesk::test_support::SIX_ENTRY_CHANGELOG), "1"},
        MismatchCase{"five_steps", "1.10.5", std::string(vesk::test_support::SIX_ENTRY_CHANGELOG), "5"},
        MismatchCase{"changelog_lacks_new",
                     "1.10.9", "# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n", "1"}));

TEST_F(HookIdleTest, RowCarriesSenderAndRecipient) {
  register_perch(home_, {"test-vesk", "test-session"});
  seed_sentinel(R"({"version":"1.10.9"})");
  EXPECT_EQ(run(), 0);
  vesk::SqliteDb db = vesk::open_spool(spool("test-vesk"));
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT from_id, to_id FROM messages", -1, &raw, nullptr),
            SQLITE_OK);
  // Declared after `db` and so destroyed before it: SQLite wants statements finalized before their
  // connection closes. The column texts read below belong to the statement and are valid only
  // until it is stepped again or finalized.
  vesk::SqliteStatement stmt(raw);
  ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)), "version-change");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)), "test-vesk");
}

TEST_F(HookIdleTest, EqualVersionsTouchNothing) {
  register_perch(home_, {"test-vesk", "test-session"});
  // Not the compact form we write, so any rewrite would show.
  const std::string seeded = "{ \"version\": \"1.10.10\" }\n";
  seed_sentinel(seeded);
  // A changelog that cannot be read would be noted, had it been opened.
  fs::remove(home_ / "CHANGELOG.md");
  fs::create_directory(home_ / "CHANGELOG.md");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(sentinel(), seeded);
  EXPECT_FALSE(fs::exists(spool("test-vesk")));
  // A stop that takes the lock leaves its file behind, so its absence shows that equal versions
  // are settled without locking.
  EXPECT_FALSE(fs::exists(vesk::sentinel_lock_path(home_)));
  EXPECT_EQ(err_.str(), "");
}

struct ResetCase {
  std::string name;
  std::optional<std::string> sentinel;  // nothing: first install
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class SentinelResetTest : public HookIdleTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(SentinelResetTest, RewritesSilentlyAndQueuesNothing) {
  register_perch(home_, {"test-vesk", "test-session"});
  // With nullopt no file exists at all, while the "empty" row seeds a file of zero bytes; both
  // must end in the same rewrite.
  if (GetParam().sentinel) seed_sentinel(*GetParam().sentinel);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(sentinel(), R"({"version":"1.10.10"})");
  EXPECT_FALSE(fs::exists(spool("test-vesk")));
  // Bad sentinel text must not be echoed into the error output. An empty string is found at
  // position 0 of any text, so that row has to skip the check.
  if (GetParam().sentinel && !GetParam().sentinel->empty()) {
    EXPECT_EQ(err_.str().find(*GetParam().sentinel), std::string::npos) << err_.str();
  }
}

// The rows go from well-formed JSON with a bad version, through text that is no JSON and JSON that
// is no object, to nothing at all. The first bad one needs the x delimiter, since its text
// contains the )" that would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Table, SentinelResetTest,
    testing::Values(ResetCase{"first_install", std::nullopt},
                    ResetCase{"shell_substitution", R"x({"version":"$(echo pwned)"})x"},
                    ResetCase{"not_json", "not-json-at-all-just-garbage"},
                    ResetCase{"array", R"(["1.10.9"])"}, ResetCase{"empty", ""}));

struct GuardCase {
  std::string name;
  std::string input;
  bool register_own_perch;
  bool echo_commune;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class GuardTest : public HookIdleTest, public testing::WithParamInterface<GuardCase> {};

// The seeded 1.10.9 is older than the running version, so a stop that slipped past its guard would
// have a change to announce and a sentinel to rewrite.
TEST_P(GuardTest, LeavesSentinelAndSpoolsAlone) {
  const GuardCase& c = GetParam();
  if (c.register_own_perch) register_perch(home_, {"test-vesk", "test-session"});
  register_live_and_psyche();
  if (c.echo_commune) env_.set("VESK_ECHO_COMMUNE", "1");
  const std::string seeded = R"({"version":"1.10.9"})";
  seed_sentinel(seeded);

  // `run()` keeps its stream to itself; this one is needed afterwards to see whether anything was
  // read.
  std::istringstream in{c.input};
  EXPECT_EQ(vesk::hook_idle(in, err_), 0);

  EXPECT_EQ(sentinel(), seeded);
  // Looks into each perch's folder, not just the caller's, so a notice or marker that went to the
  // wrong perch fails too.
  for (const auto& entry : fs::directory_iterator(home_ / "veskery")) {
    EXPECT_FALSE(fs::exists(vesk::spool_path(entry.path()))) << entry.path();
    EXPECT_FALSE(fs::exists(entry.path() / vesk::more_done_marker)) << entry.path();
  }
  // The echo commune's own stop reads nothing, not even stdin.
  if (c.echo_commune) {
    EXPECT_EQ(in.tellg(), 0);
  }
}

// The "echo_commune" row has the input and perch that would otherwise get a notice, so the
// environment variable alone must stop it. "stop_hook_active_live" does the same for the live
// perch, where a marker could appear as well.
INSTANTIATE_TEST_SUITE_P(
    Table, GuardTest,
    testing::Values(
        GuardCase{"no_perch", "{}", false, false},
        GuardCase{"unknown_session", R"({"session_id":"nobody"})", true, false},
        GuardCase{"stop_hook_active", R"({"session_id":"test-session","stop_hook_active":true})",
                  true, false},
        GuardCase{"stop_hook_active_live", R"({"session_id":"test-session-live","stop_hook_active":true})",
                  false, false},
        GuardCase{"echo_commune", std::string(own_input), true, true},
        GuardCase{"garbage_input", "not json", true, false},
        GuardCase{"session_not_string", R"({"session_id":7})", true, false}));

TEST_F(HookIdleTest, NonSemverRunningVersionDoesNothing) {
  // Perch, session and older sentinel are all set for a notice, which leaves this version as the
  // one reason for doing nothing.
  env_.set("KOV_OVERRIDE_PKG_VERSION", "dev<build>");
  register_perch(home_, {"test-vesk", "test-session"});
  const std::string seeded = R"({"version":"1.10.9"})";
  seed_sentinel(seeded);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(sentinel(), seeded);
  EXPECT_FALSE(fs::exists(spool("test-vesk")));
  EXPECT_NE(err_.str().find("not a semantic version"), std::string::npos) << err_.str();
}

TEST_F(HookIdleTest, NoticeToLivePerchTakesThePlaceOfTheEchoCommune) {
  register_live_and_psyche();
  seed_sentinel(R"({"version":"1.10.9"})");
  EXPECT_EQ(run(R"({"session_id":"test-session-live"})"), 0);
  EXPECT_EQ(version_change_bodies(spool("test-live")).size(), 1u);
  EXPECT_FALSE(fs::exists(spool("test-live-psyche")));
  // One stop does one or the other: having queued the notice, it must not also ask the psyche for
  // more.
  EXPECT_EQ(files_named(vesk::more_done_marker), std::vector<fs::path>{});
  EXPECT_EQ(sentinel(), R"({"version":"1.10.10"})");
}

TEST_F(HookIdleTest, QuietStopOfLivePerchAsksItsPsycheForMore) {
  register_live_and_psyche();
  seed_sentinel(R"({"version":"1.10.10"})");
  EXPECT_EQ(run(R"({"session_id":"test-session-live"})"), 0);
  // The search covers the whole veskery folder, so equality with a one-element list demands a
  // single marker, in the psyche's folder and nowhere else.
  EXPECT_EQ(files_named(vesk::more_done_marker),
            std::vector<fs::path>{home_ / "veskery" / "test-live-psyche" / vesk::more_done_marker});
  EXPECT_FALSE(fs::exists(spool("test-live")));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(HookIdleTest, ListeningPerchHasNoEchoCommune) {
  register_perch(home_, {"test-vesk", "test-session"});
  // A psyche perch is present on purpose: the missing marker must come from the kind of the
  // stopping perch, not from having no psyche to ask.
  register_perch(home_, {"test-vesk-psyche", "test-session-psyche", "psyche"});
  seed_sentinel(R"({"version":"1.10.10"})");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(files_named(vesk::more_done_marker), std::vector<fs::path>{});
}

}  // namespace
