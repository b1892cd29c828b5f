// The shared fixtures of fixtures/ as the stand-in's tests, the double and
// the benchmark use them: perch records of every kind, the hook's
// environment, and reading every version-change row of a home.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/home.hpp"
#include "fixtures/spool.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct RecordCase {
  const char* description;
  fixtures::Perch perch;
  std::string json;  // "{pid}" stands for this process's id
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.description; }

class PerchRecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(PerchRecordTest, OneFormForEveryKind) {
  std::string expected = GetParam().json;
  const std::string pid = std::to_string(::getpid());
  // Each pass searches from the start again and replaces the five characters of {pid}; it ends
  // because an id has only digits. Both places in a record are filled this way.
  for (auto at = expected.find("{pid}"); at != std::string::npos; at = expected.find("{pid}")) {
    expected.replace(at, 5, pid);
  }
  EXPECT_EQ(fixtures::perch_record_json(GetParam().perch), expected);
}

// The first three kinds carry this process's own id, so their expected text is completed at run
// time. The fourth names its id, 4294967295, the largest 32-bit unsigned value, which must not
// come out as -1. The psyche perch made for test-live gets the id test-live-psyche.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PerchRecordTest,
    testing::Values(
        RecordCase{"own", fixtures::own_perch("test-vesk"),
                   R"({"vesk_id":"test-vesk","started":"2026-05-17 00:00:00 PDT","pid":{pid},"parent_pid":{pid},)"
                   R"("mode":"listen","session_id":"test-session","state":"listener","project_history":[]})"},
        RecordCase{"live", fixtures::live_perch("test-live"),
                   R"({"vesk_id":"test-live","started":"2026-05-17 00:00:00 PDT","pid":{pid},"parent_pid":{pid},)"
                   R"("mode":"live","session_id":"test-session-live","state":"live","project_history":[]})"},
        RecordCase{"psyche", fixtures::psyche_perch("test-live"),
                   R"({"vesk_id":"test-live-psyche","started":"2026-05-17 00:00:00 PDT","pid":{pid},)"
                   R"("parent_pid":{pid},"mode":"psyche","session_id":"test-session-psyche","state":"psyche",)"
                   R"("project_history":[]})"},
        RecordCase{"another process", {"old", "s", "listen", 4294967295},
                   R"({"vesk_id":"old","started":"2026-05-17 00:00:00 PDT","pid":4294967295,)"
                   R"("parent_pid":4294967295,"mode":"listen","session_id":"s","state":"listener",)"
                   R"("project_history":[]})"}),
    [](const testing::TestParamInfo<RecordCase>& c) {
      std::string name = c.param.description;
      // GoogleTest allows only letters, digits and underscores in test names, so "another process"
      // becomes another_process.
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

TEST(HookEnv, GivesTheHomeUnderEveryNameAndDropsTheSessionMarkers) {
  const auto env = fixtures::hook_env("/h", "2.0.0");
  std::vector<std::string> seen;
  for (const auto& [name, value] : env) seen.push_back(name + "=" + value.value_or("<removed>"));
  // The comparison covers the order too, so a variable added to hook_env has to be added here in
  // the same place.
  EXPECT_EQ(seen, (std::vector<std::string>{"KOV_HOME=/h", "CLAUDE_PLUGIN_ROOT=/h", "HOME=/h", "USERPROFILE=/h",
                                            "KOV_OVERRIDE_PKG_VERSION=2.0.0", "KOV_TRAMPOLINE_GUARD=1",
                                            "VESK_ECHO_COMMUNE=<removed>", "VESK_SESSION_ID=<removed>",
                                            "VESK_HANDOFF_CHILD=<removed>", "VESK_SKIP_RESUME=<removed>"}));
}

TEST(Texts, SentinelAndCrlfForms) {
  EXPECT_EQ(fixtures::sentinel_json("1.10.9"), R"({"version":"1.10.9"})");
  EXPECT_EQ(fixtures::with_crlf("a\n\nb"), "a\r\n\r\nb");
  // Every line feed gains one carriage return, so the 25 added bytes mean 25 line feeds in a text
  // of 312 bytes.
  EXPECT_EQ(fixtures::with_crlf(fixtures::SIX_ENTRY_CHANGELOG).size(), 312u + 25u);
}

// Runs the statements against the database at the path, which sqlite3_open creates if it is
// absent, though not its folder; the test therefore registers the perch first. A failed ASSERT
// returns from this helper only, and the calling test goes on.
void fill_spool(const fs::path& spool, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(spool.c_str(), &db), SQLITE_OK);
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  // Closed before the result is asserted, since the ASSERT below would return with the database
  // still open.
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql;
}

TEST(SpoolRows, EveryBodyOldestFirstAndEveryPerchOfAHome) {
  const testkit::TempDir home("fixtures-test");
  EXPECT_EQ(fixtures::version_change_rows_in_home(home.path()), 0u);  // no registry at all

  fixtures::register_perch(home.path(), fixtures::own_perch("a"));
  fixtures::register_perch(home.path(), fixtures::live_perch("b"));
  fixtures::register_perch(home.path(), fixtures::own_perch("empty"));
  const std::string table = "CREATE TABLE messages(id INTEGER PRIMARY KEY, from_id TEXT, body);";
  // The ids go in as 9, 2, 5 and 7. Ordered by id, the bodies are older, the NULL one as an empty
  // string, and newer; row 7 has another sender and is left out.
  fill_spool(fixtures::spool_db_path(home.path(), "a"),
             table + "INSERT INTO messages VALUES(9,'version-change','newer');"
                     "INSERT INTO messages VALUES(2,'version-change','older');"
                     "INSERT INTO messages VALUES(5,'version-change',NULL);"
                     "INSERT INTO messages VALUES(7,'perch','other sender');");
  fill_spool(fixtures::spool_db_path(home.path(), "b"), table + "INSERT INTO messages VALUES(1,'version-change','b');");

  EXPECT_EQ(fixtures::version_change_bodies(fixtures::spool_db_path(home.path(), "a")),
            (std::vector<std::string>{"older", "", "newer"}));
  // Three rows from a and one from b; the perch without a spool adds none.
  EXPECT_EQ(fixtures::version_change_rows_in_home(home.path()), 4u);
  EXPECT_TRUE(fixtures::version_change_bodies(fixtures::spool_db_path(home.path(), "empty")).empty());
  EXPECT_FALSE(fs::exists(fixtures::spool_db_path(home.path(), "empty")));  // reading created nothing
}

TEST(SpoolRows, AFindingNamesWhatStoodAtTheSpool) {
  const testkit::TempDir home("fixtures-test");
  const fs::path spool = fixtures::spool_db_path(home.path(), "p");
  // A folder made under the spool's name stands where the database file belongs, so neither reader
  // can open it. Each must report that once through note and return its empty result, 0 or
  // nothing, which is why two findings are expected.
  fs::create_directories(spool);
  std::vector<std::string> findings;
  const auto note = [&](std::string text) { findings.push_back(std::move(text)); };
  EXPECT_EQ(fixtures::count_version_change_rows(spool, note), 0);
  EXPECT_EQ(fixtures::latest_version_change_body(spool, note), std::nullopt);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0], spool.string() + " read as nothing: spool.db is a directory");
}

}  // namespace
