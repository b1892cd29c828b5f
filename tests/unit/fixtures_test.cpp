/*
 * Checks the fixtures that the suite's scenarios rest on: the files they write into a sandbox and
 * the readers that later judge it. The tests write changelogs and perches through the suite's
 * functions and compare the bytes on disk, then build spools directly with SQLite and read them
 * back through the suite's two spool readers. Those readers report differently: the body reader
 * folds each problem into nullopt, while the count reader keeps 0 rows apart from
 * UNREADABLE_SPOOL. The last table checks which folders of the registry are listed and which
 * entries are reported as unseen. The table-driven tests describe each case as data, with the
 * expected result beside its setup.
 */
#include "suite/fixtures.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "suite/files.hpp"
#include "suite/sandbox.hpp"
#include "testkit/files.hpp"

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so each starts with a sandbox of its own
// and no files carry over.
class FixturesTest : public testing::Test {
 protected:
  suite::Sandbox sandbox_;
  const fs::path& root() { return sandbox_.path(); }
};

TEST_F(FixturesTest, ChangelogIsExactAndReplacesAnOldOne) {
  // The old file is longer than the new text, so a write that failed to truncate would leave 1000
  // bytes and miss the size check below.
  suite::write_file_exact(suite::changelog_path(root()), std::string(1000, 'x'));
  suite::write_changelog(root());
  const auto text = suite::read_utf8_file(suite::changelog_path(root()));
  ASSERT_TRUE(text.has_value());
  // The same size as SIX_ENTRY_CHANGELOG, which the next test pins. The start and end checks then
  // catch a text of the right length with the wrong entries.
  EXPECT_EQ(text->size(), 312u);
  EXPECT_TRUE(text->ends_with("- Entry for 1.10.5.\n"));
  EXPECT_TRUE(text->starts_with("# Changelog\n\n## [1.10.10] - 2026-05-16\n"));
}

// A change to either constant's text has to be matched here. The one-entry text must not mention
// 1.10.10, or a search for that version would succeed on a changelog meant to lack it.
TEST(Changelogs, OneEntryTextLacksNewVersion) {
  EXPECT_EQ(suite::ONE_ENTRY_CHANGELOG.size(), 59u);
  EXPECT_EQ(suite::ONE_ENTRY_CHANGELOG.find("1.10.10"), std::string_view::npos);
  EXPECT_EQ(suite::SIX_ENTRY_CHANGELOG.size(), 312u);
}

TEST_F(FixturesTest, OwnPerchRecordIsCompactAndOrdered) {
  suite::register_perch(root(), "test-vesk");
  suite::register_perch(root(), "test-vesk");  // again: same record, still one perch
  const auto dir = root() / "veskery" / "test-vesk";
  // The marker is an empty file; file_size throws when it is missing, which GoogleTest reports as
  // a failure.
  EXPECT_EQ(fs::file_size(dir / "ready"), 0u);
  const auto pid = std::to_string(suite::suite_pid_as_vesk_sees_it());
  // Compared as a whole string, so member order and the absence of spaces count as well as the
  // values. Both pid members hold the suite's own process id as vesk sees it.
  EXPECT_EQ(suite::read_utf8_file(dir / "info.json"),
            R"({"vesk_id":"test-vesk","started":"2026-05-17 00:00:00 PDT","pid":)" + pid +
                R"(,"parent_pid":)" + pid +
                R"(,"mode":"listen","session_id":"test-session","state":"listener","project_history":[]})");
  // Counts the entries in the registry: registering the same id twice must not leave a second
  // folder or a stray file there.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "veskery"), fs::directory_iterator()), 1);
}

TEST_F(FixturesTest, LiveAndPsychePerchesComeAsAPair) {
  suite::register_live_and_psyche_perches(root(), "test-live");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root() / "veskery")) names.push_back(entry.path().filename());
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"test-live", "test-live-psyche"}));
  // A missing file becomes an empty text, so the checks below fail with a message instead of an
  // exception from an empty optional.
  const auto live = suite::read_utf8_file(root() / "veskery" / "test-live" / "info.json").value_or("");
  const auto psyche = suite::read_utf8_file(root() / "veskery" / "test-live-psyche" / "info.json").value_or("");
  // The three members are matched as one run of text, which also fixes their order and that they
  // are adjacent.
  EXPECT_NE(live.find(R"("mode":"live","session_id":"test-session-live","state":"live")"), std::string::npos) << live;
  EXPECT_NE(psyche.find(R"("vesk_id":"test-live-psyche")"), std::string::npos) << psyche;
  EXPECT_NE(psyche.find(R"("mode":"psyche","session_id":"test-session-psyche","state":"psyche")"),
            std::string::npos)
      << psyche;
}

// With a regular file at that place no folder can be made below it.
// std::filesystem::filesystem_error derives from std::system_error, so the check accepts either
// type.
TEST_F(FixturesTest, RegisterWhereVeskeryIsAFileThrows) {
  suite::write_file_exact(root() / "veskery", "");
  EXPECT_THROW(suite::register_perch(root(), "test-vesk"), std::system_error);
}

// A spool prepared by SQL (nothing: no spool.db at all), and what the readers must say.
struct SpoolCase {
  const char* description;
  // No value and an empty string differ: without a value the database is not opened at all, while
  // an empty string opens one and runs nothing in it.
  std::optional<std::string> sql;
  // The body the reader must return; nullopt when there is no usable text.
  std::optional<std::string> body;
  // The number of version-change rows, or UNREADABLE_SPOOL when the rows cannot be counted.
  std::int64_t count;
};

// GoogleTest finds this by argument-dependent lookup and shows the description in place of the
// struct's raw bytes.
void PrintTo(const SpoolCase& c, std::ostream* os) { *os << c.description; }

class SpoolReaderTest : public testing::TestWithParam<SpoolCase> {
 protected:
  suite::Sandbox sandbox_;
};

// Both readers run on the same spool, because the cases turn on where their answers differ: a row
// whose body is unusable yields no body but still counts.
TEST_P(SpoolReaderTest, FoldsEveryProblemIntoNothing) {
  const auto& c = GetParam();
  suite::register_perch(sandbox_.path(), "p");
  if (c.sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(suite::spool_db_path(sandbox_.path(), "p").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, c.sql->c_str(), nullptr, nullptr, &error);
    // Closed before the result is asserted, since a failed ASSERT returns from the test at once.
    // The error text is a separate allocation, so it can still be read after the close.
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << (error ? error : "");
  }
  EXPECT_EQ(suite::latest_version_change_body(sandbox_.path(), "p"), c.body);
  EXPECT_EQ(suite::count_version_change_rows(sandbox_.path(), "p"), c.count);
}

// The body column has no declared type, so SQLite stores values in it unconverted. Were it TEXT,
// the integer 42 would be stored as the text '42' and the INTEGER case would not test what it
// says. from_id is TEXT, but that affinity leaves a BLOB as it is, which the last case relies on.
const std::string table = "CREATE TABLE messages(id INTEGER PRIMARY KEY, from_id TEXT, body);";

// In "newest by id wins" the rows go in with ids 7, 3 and 9. Id 9 has another sender, so the
// newest version-change row is 7: the body is "new" and the count is 2. Insertion order would give
// "old" instead. A database without a messages table counts 0, but a messages table lacking
// from_id is unreadable, since its rows cannot be told apart by sender.
INSTANTIATE_TEST_SUITE_P(
    Table, SpoolReaderTest,
    testing::Values(
        SpoolCase{"no spool", std::nullopt, std::nullopt, 0},
        SpoolCase{"empty database", "", std::nullopt, 0},
        SpoolCase{"no messages table", "CREATE TABLE other(x);", std::nullopt, 0},
        SpoolCase{"messages without from_id", "CREATE TABLE messages(id INTEGER PRIMARY KEY, body TEXT);",
                  std::nullopt, suite::UNREADABLE_SPOOL},
        SpoolCase{"empty messages", table, std::nullopt, 0},
        SpoolCase{"other senders only", table + "INSERT INTO messages VALUES(1,'perch','hi');", std::nullopt, 0},
        SpoolCase{"newest by id wins",
                  table + "INSERT INTO messages VALUES(7,'version-change','new');"
                          "INSERT INTO messages VALUES(3,'version-change','old');"
                          "INSERT INTO messages VALUES(9,'perch','later, other sender');",
                  "new", 2},
        SpoolCase{"NULL body is no body but counts", table + "INSERT INTO messages VALUES(1,'version-change',NULL);",
                  std::nullopt, 1},
        SpoolCase{"BLOB body is no body", table + "INSERT INTO messages VALUES(1,'version-change',X'3C6F6C643E');",
                  std::nullopt, 1},
        SpoolCase{"INTEGER body is no body", table + "INSERT INTO messages VALUES(1,'version-change',42);",
                  std::nullopt, 1},
        SpoolCase{"invalid UTF-8 text is no body",
                  table + "INSERT INTO messages VALUES(1,'version-change',CAST(X'FF' AS TEXT));", std::nullopt, 1},
        SpoolCase{"from_id as BLOB is another sender", table + "INSERT INTO messages VALUES(1,X'00','x');",
                  std::nullopt, 0}));

// An empty file is an empty database, with no rows; anything else that is
// no database cannot be read, which a count of no rows must not hide.
TEST_F(FixturesTest, NotADatabaseReadsAsNothing) {
  suite::register_perch(root(), "p");
  const std::pair<std::string_view, std::int64_t> cases[] = {{"", 0},
                                                             {"definitely not sqlite\n", suite::UNREADABLE_SPOOL}};
  // Both contents go to the same path in turn, so the second case also shows that the readers keep
  // nothing from the first.
  for (const auto& [content, count] : cases) {
    suite::write_file_exact(suite::spool_db_path(root(), "p"), content);
    EXPECT_EQ(suite::latest_version_change_body(root(), "p"), std::nullopt);
    EXPECT_EQ(suite::count_version_change_rows(root(), "p"), count) << content;
  }
}

// The path exists here but is not a file, so the count must be UNREADABLE_SPOOL and not the 0 that
// a missing spool gives.
TEST_F(FixturesTest, DirectoryInPlaceOfSpoolReadsAsNothing) {
  fs::create_directories(suite::spool_db_path(root(), "p"));
  EXPECT_EQ(suite::latest_version_change_body(root(), "p"), std::nullopt);
  EXPECT_EQ(suite::count_version_change_rows(root(), "p"), suite::UNREADABLE_SPOOL);
}

// Opening a database with sqlite3_open creates a missing file by default, so a careless reader
// would leave a spool behind. Two stages are tried: no perch folder at all, then a perch without a
// spool. The existence checks come after the reads, so they see what those left.
TEST_F(FixturesTest, ReadingCreatesNothing) {
  EXPECT_EQ(suite::count_version_change_rows(root(), "absent"), 0);
  EXPECT_EQ(suite::latest_version_change_body(root(), "absent"), std::nullopt);
  suite::register_perch(root(), "p");
  EXPECT_EQ(suite::count_version_change_rows(root(), "p"), 0);
  EXPECT_FALSE(fs::exists(root() / "veskery" / "absent"));
  EXPECT_FALSE(fs::exists(suite::spool_db_path(root(), "p")));
}

// A spool with one version-change row, then something odd put at the spool
// or beside it, where SQLite would read (and block on a FIFO).
struct OddSpoolCase {
  const char* description;
  const char* place;  // "spool.db" or a file beside it
  // A plain function pointer, so the lambdas in the table cannot capture; what they need comes in
  // as the path.
  void (*put)(const fs::path& path);
};

void PrintTo(const OddSpoolCase& c, std::ostream* os) { *os << c.description; }

class OddSpoolTest : public testing::TestWithParam<OddSpoolCase> {
 protected:
  suite::Sandbox sandbox_;
};

// A valid spool with a matching row is made first. In the journal and write-ahead log cases that
// database stays in place, so the odd file beside it is what must make the spool unreadable.
// Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader that
// did so would hang the test instead of failing it.
TEST_P(OddSpoolTest, ReadsAsNothingWithoutBlocking) {
  suite::register_perch(sandbox_.path(), "p");
  const fs::path spool = suite::spool_db_path(sandbox_.path(), "p");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(spool.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, (table + "INSERT INTO messages VALUES(1,'version-change','x');").c_str(), nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const fs::path odd = spool.parent_path() / GetParam().place;
  // Removes the real database when the place is "spool.db", since neither mkfifo nor a symlink
  // replaces an existing file. For a place where nothing exists, fs::remove returns false and does
  // not throw.
  fs::remove(odd);
  GetParam().put(odd);
  EXPECT_EQ(suite::latest_version_change_body(sandbox_.path(), "p"), std::nullopt);
  EXPECT_EQ(suite::count_version_change_rows(sandbox_.path(), "p"), suite::UNREADABLE_SPOOL);
}

// Each case is named by its index because GoogleTest allows only letters, digits and underscores
// in such names, and the descriptions contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, OddSpoolTest,
    testing::Values(
        OddSpoolCase{"FIFO spool", "spool.db", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
        OddSpoolCase{"spool linked to an endless device", "spool.db",
                     [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        OddSpoolCase{"FIFO journal", "spool.db-journal", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
        OddSpoolCase{"FIFO write-ahead log", "spool.db-wal", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }}),
    [](const testing::TestParamInfo<OddSpoolCase>& c) { return std::to_string(c.index); });

TEST_F(FixturesTest, PerchFolderNameIsTakenAsItsBytes) {
  // The byte 0xFF does not occur in valid UTF-8. A conversion to U+FFFD on the way to the path
  // would look in another folder, and the count would not be 1.
  const std::string name = "stray\xff";
  fs::create_directories(suite::perch_dir(root(), name));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(suite::spool_db_path(root(), name).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, (table + "INSERT INTO messages VALUES(1,'version-change','x');").c_str(), nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(suite::count_version_change_rows(root(), name), 1);
  EXPECT_EQ(suite::latest_version_change_body(root(), name), "x");
}

// The registry as a check of absence must see it: which folders it looks
// in, and which entries it says it could not look behind.
struct PerchFoldersCase {
  const char* description;
  void (*put)(const fs::path& root, const fs::path& outside);  // veskery/ exists and is empty
  // Listed in sorted order, since the test sorts what it found before comparing.
  std::vector<std::string> folders;                             // below the root
  // The reason is matched by its start, so a case can stop before details that vary: "it cannot be
  // resolved within the sandbox: " ends where the cause follows.
  std::vector<std::pair<std::string, std::string>> unseen;      // entry below the root, the start of why
};

void PrintTo(const PerchFoldersCase& c, std::ostream* os) { *os << c.description; }

class PerchFoldersTest : public testing::TestWithParam<PerchFoldersCase> {};

TEST_P(PerchFoldersTest, LooksInEveryFolderWithinTheSandboxOrSaysWhereItCouldNot) {
  // The second sandbox serves as a real folder outside the first, so links that lead out have an
  // existing target.
  const suite::Sandbox sandbox, outside;
  fs::create_directories(suite::veskery_dir(sandbox.path()));
  GetParam().put(sandbox.path(), outside.path());
  const suite::PerchFolders found = suite::perch_folders(sandbox.path());
  std::vector<std::string> folders;
  // The relative path is computed from the text alone, without following links. A linked perch
  // therefore has to be reported by its target, "hidden-perch", and not as "veskery/alias".
  for (const fs::path& folder : found.folders) folders.push_back(folder.lexically_relative(sandbox.path()).string());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, GetParam().folders);
  // Asserted, not expected, because the loop below indexes both lists by the same position. The
  // entries are compared in the order found, which is enough while each case lists at most one.
  ASSERT_EQ(found.unseen.size(), GetParam().unseen.size());
  for (std::size_t i = 0; i < found.unseen.size(); ++i) {
    EXPECT_EQ(found.unseen[i].entry, sandbox.path() / GetParam().unseen[i].first);
    EXPECT_TRUE(found.unseen[i].why.starts_with(GetParam().unseen[i].second)) << found.unseen[i].why;
  }
}

// A plain file in the registry, or a link to one, is passed over without being reported, since no
// perch can lie behind it. A link that leaves the sandbox or cannot be resolved is reported as
// unseen, because a perch might.
INSTANTIATE_TEST_SUITE_P(
    Table, PerchFoldersTest,
    testing::Values(
        PerchFoldersCase{"folders, a file beside them", [](const fs::path& root, const fs::path&) {
                           fs::create_directories(root / "veskery" / "a");
                           fs::create_directories(root / "veskery" / "b");
                           testkit::write_file(root / "veskery" / ".more-done", "");
                         },
                         {"veskery/a", "veskery/b"}, {}},
        PerchFoldersCase{"a link to a folder within the sandbox", [](const fs::path& root, const fs::path&) {
                           fs::create_directories(root / "hidden-perch");
                           // A relative target is resolved from the folder that holds the link, so
                           // "../" climbs from veskery to the root.
                           fs::create_directory_symlink("../hidden-perch", root / "veskery" / "alias");
                         },
                         {"hidden-perch"}, {}},
        PerchFoldersCase{"a link to a file within the sandbox", [](const fs::path& root, const fs::path&) {
                           testkit::write_file(root / "note", "");
                           fs::create_symlink("../note", root / "veskery" / "alias");
                         },
                         {}, {}},
        PerchFoldersCase{"a link out of the sandbox", [](const fs::path& root, const fs::path& outside) {
                           fs::create_directory_symlink(outside, root / "veskery" / "out");
                         },
                         {}, {{"veskery/out", "it is a link that leads out of the sandbox"}}},
        PerchFoldersCase{"a link to nothing", [](const fs::path& root, const fs::path&) {
                           fs::create_symlink("missing", root / "veskery" / "gone");
                         },
                         {}, {{"veskery/gone", "it cannot be resolved within the sandbox: "}}},
        PerchFoldersCase{"the registry a link within the sandbox", [](const fs::path& root, const fs::path&) {
                           // The test has just made veskery as an empty folder; it must go before
                           // a link can take its name.
                           fs::remove(root / "veskery");
                           fs::create_directories(root / "elsewhere" / "p");
                           fs::create_directory_symlink("elsewhere", root / "veskery");
                         },
                         {"elsewhere/p"}, {}},
        PerchFoldersCase{"the registry a link out of the sandbox", [](const fs::path& root, const fs::path& outside) {
                           fs::remove(root / "veskery");
                           // This folder exists behind the link, yet the expected result names
                           // just the registry itself as unseen: nothing outside the sandbox may
                           // be listed.
                           fs::create_directories(outside / "p");
                           fs::create_directory_symlink(outside, root / "veskery");
                         },
                         {}, {{"veskery", "it is a link that leads out of the sandbox"}}},
        PerchFoldersCase{"no registry", [](const fs::path& root, const fs::path&) { fs::remove(root / "veskery"); },
                         {}, {}}),
    [](const testing::TestParamInfo<PerchFoldersCase>& c) { return std::to_string(c.index); });

// The expected path is built from text alone: no folder /r is made, so the function must not
// depend on the path existing.
TEST(SpoolPath, IsPerchDirectorySpoolDb) {
  EXPECT_EQ(suite::spool_db_path("/r", "test-vesk"), fs::path("/r/veskery/test-vesk/spool.db"));
}

}  // namespace
