// The spool readers against what a hostile vesk can leave in a home: links
// to a database outside, files SQLite would block on or write back into, and
// queries that never end. Each reads as the case says, with a finding that
// says why, and leaves every file outside the home as it was.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/confined_vfs.hpp"
#include "fixtures/home.hpp"
#include "fixtures/spool.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const std::string table = "CREATE TABLE messages(id INTEGER PRIMARY KEY, from_id TEXT, body);";
const std::string one_row = table + "INSERT INTO messages VALUES(1,'version-change','x');";

// A database at `path` made by `sql`. With `pending_wal`, in WAL mode and
// closed without a checkpoint, so its rows live only in the -wal file beside
// it: a reader that opens it read-write would checkpoint and remove that.
void make_db(const fs::path& path, const std::string& sql, bool pending_wal = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string all = sql;
  if (pending_wal) {
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    all = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + sql;
  }
  const int rc = sqlite3_exec(db, all.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << all;
  if (pending_wal) {
    fs::path wal = path;
    wal += "-wal";
    ASSERT_GT(fs::file_size(wal), 0u);
  }
}

void put_hot_journal_naming(const fs::path& spool, const fs::path& super) {
  const std::string journal = fixtures::hot_journal_naming(testkit::read_file(spool), super.string());
  ASSERT_FALSE(journal.empty());
  testkit::write_file(fs::path(spool) += "-journal", journal);
}

// Every file in a folder, by name: its bytes and modification time.
using Snapshot = std::map<std::string, std::pair<std::string, fs::file_time_type>>;

Snapshot snapshot(const fs::path& folder) {
  Snapshot files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), folder).string()] = {testkit::read_file(entry.path()), entry.last_write_time()};
  }
  return files;
}

struct Home {
  testkit::TempDir home{"spool-home"};
  testkit::TempDir outside{"spool-outside"};
  fs::path spool() const { return fixtures::spool_db_path(home.path(), "p"); }
};

// What stands at a perch's spool, and how the readers must take it.
struct HostileCase {
  const char* description;
  void (*put)(const Home& home);  // the perch folder exists; the spool does not
  std::int64_t rows;
  const char* finding;  // in the one finding; nullptr when there is none
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.description; }

class HostileSpoolTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileSpoolTest, ReadsAsTheCaseSaysAndChangesNothingOutside) {
  const Home home;
  fs::create_directories(home.spool().parent_path());
  GetParam().put(home);
  const Snapshot outside_before = snapshot(home.outside.path());

  std::vector<std::string> findings;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fixtures::count_version_change_rows(home.spool(), [&](std::string text) { findings.push_back(text); }),
            GetParam().rows);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  if (GetParam().finding == nullptr) {
    EXPECT_EQ(findings, std::vector<std::string>{});
  } else {
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rfind(home.spool().string() + " read as nothing: ", 0), 0u) << findings[0];
    EXPECT_NE(findings[0].find(GetParam().finding), std::string::npos) << findings[0];
  }
  EXPECT_EQ(snapshot(home.outside.path()), outside_before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileSpoolTest,
    testing::Values(
        HostileCase{"spool linked to an outside database with a pending WAL",
                    [](const Home& h) {
                      make_db(h.outside.path() / "spool.db", one_row, true);
                      fs::create_symlink(h.outside.path() / "spool.db", h.spool());
                    },
                    0, "spool.db is a symbolic link"},
        HostileCase{"WAL linked to an outside one",
                    [](const Home& h) {
                      make_db(h.outside.path() / "spool.db", one_row, true);
                      make_db(h.spool(), table);
                      fs::create_symlink(h.outside.path() / "spool.db-wal", fs::path(h.spool()) += "-wal");
                    },
                    0, "spool.db-wal is a symbolic link"},
        // A hard link is a regular file: it is read, and only its copy written.
        HostileCase{"spool and WAL hard links to an outside database with a pending WAL",
                    [](const Home& h) {
                      make_db(h.outside.path() / "spool.db", one_row, true);
                      fs::create_hard_link(h.outside.path() / "spool.db", h.spool());
                      fs::create_hard_link(h.outside.path() / "spool.db-wal", fs::path(h.spool()) += "-wal");
                    },
                    1, nullptr},
        HostileCase{"perch folder linked to an outside folder",
                    [](const Home& h) {
                      fs::remove(h.spool().parent_path());
                      make_db(h.outside.path() / "spool.db", one_row, true);
                      fs::create_directory_symlink(h.outside.path(), h.spool().parent_path());
                    },
                    0, "its folder p is a link"},
        HostileCase{"hot journal naming a super-journal outside",
                    [](const Home& h) {
                      make_db(h.spool(), one_row);
                      const fs::path super = h.outside.path() / "spool.db-mj0A1B2C3D";
                      testkit::write_file(super, h.outside.path().string() + "/gone-journal" + std::string(1, '\0'));
                      put_hot_journal_naming(h.spool(), super);
                    },
                    0, "spool.db-journal names a super-journal; not followed"},
        HostileCase{"hot journal naming a FIFO in the home",
                    [](const Home& h) {
                      make_db(h.spool(), one_row);
                      const fs::path fifo = h.home.path() / "spool.db-mj0A1B2C3D";
                      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                      put_hot_journal_naming(h.spool(), fifo);
                    },
                    0, "spool.db-journal names a super-journal; not followed"},
        HostileCase{"FIFO spool", [](const Home& h) { ASSERT_EQ(::mkfifo(h.spool().c_str(), 0600), 0); }, 0,
                    "spool.db is a FIFO"},
        HostileCase{"FIFO shared memory",
                    [](const Home& h) {
                      make_db(h.spool(), one_row);
                      ASSERT_EQ(::mkfifo((h.spool().string() + "-shm").c_str(), 0600), 0);
                    },
                    0, "spool.db-shm is a FIFO"},
        HostileCase{"folder spool", [](const Home& h) { fs::create_directory(h.spool()); }, 0,
                    "spool.db is a directory"},
        HostileCase{"spool past the bound",
                    [](const Home& h) {
                      make_db(h.spool(), one_row);
                      fs::resize_file(h.spool(), testkit::READ_BOUND + 1);
                    },
                    0, "past the bound"},
        HostileCase{"not a database",
                    [](const Home& h) { testkit::write_file(h.spool(), std::string(4096, 'z')); }, 0,
                    "file is not a database"},
        // No table yet is an empty spool, not a problem to report.
        HostileCase{"no messages table", [](const Home& h) { make_db(h.spool(), "CREATE TABLE other(x);"); }, 0,
                    nullptr},
        HostileCase{"endless recursive messages view",
                    [](const Home& h) {
                      make_db(h.spool(),
                              "CREATE VIEW messages AS WITH RECURSIVE r(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM r)"
                              " SELECT id, 'version-change' AS from_id, 'x' AS body FROM r;");
                    },
                    0, "did not finish within 3 s"}),
    [](const testing::TestParamInfo<HostileCase>& c) { return std::to_string(c.index); });

// A UNION that grows without end keeps its rows in memory, under the bound,
// rather than fill a temporary file, and ends at the deadline or the bound.
TEST(SpoolBounds, AGrowingUnionEndsWithinItsTimeAndMemory) {
  const Home home;
  fs::create_directories(home.spool().parent_path());
  make_db(home.spool(),
          "CREATE VIEW messages AS WITH RECURSIVE r(id, pad) AS (SELECT 1, randomblob(4000) UNION"
          " SELECT id + 1, randomblob(4000) FROM r) SELECT id, 'version-change' AS from_id, pad AS body FROM r;");
  sqlite3_memory_highwater(1);
  std::vector<std::string> findings;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fixtures::count_version_change_rows(home.spool(), [&](std::string text) { findings.push_back(text); }),
            0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_LE(sqlite3_memory_highwater(0), sqlite3_int64{300} << 20);
  // The process's own SQLite use is unbounded again.
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), 0);
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), 0);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_NE(findings[0].find(" read as nothing: "), std::string::npos) << findings[0];
}

// Another connection holds the spool's lock with a write under way: the
// private copy reads what was committed, without waiting for the lock.
TEST(SpoolBounds, ALockHeldElsewhereNeitherBlocksNorHidesCommittedRows) {
  const Home home;
  fs::create_directories(home.spool().parent_path());
  make_db(home.spool(), one_row);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(home.spool().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO messages VALUES(2,'version-change','uncommitted');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::vector<std::string> findings;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fixtures::latest_version_change_body(home.spool(), [&](std::string text) { findings.push_back(text); }),
            "x");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(findings, std::vector<std::string>{});
  sqlite3_close(holder);
}

// What the VFS the readers open their copies with lets SQLite open.
struct ConfinedOpenCase {
  const char* description;
  bool confined;           // a Confinement to the folder, for spool.db and its journal
  const char* file;        // in the folder, or outside with a leading '/'
  void (*put)(const fs::path& file, const fs::path& outside);
  bool opens;
};

void PrintTo(const ConfinedOpenCase& c, std::ostream* os) { *os << c.description; }

class ConfinedVfsTest : public testing::TestWithParam<ConfinedOpenCase> {};

TEST_P(ConfinedVfsTest, OpensOnlyTheNamedRegularFilesOfItsFolder) {
  const ConfinedOpenCase& c = GetParam();
  const testkit::TempDir folder("confined"), outside("confined-outside");
  const fs::path file = c.file[0] == '/' ? outside.path() / (c.file + 1) : folder.path() / c.file;
  if (c.put != nullptr) c.put(file, outside.path());
  std::optional<fixtures::confined_vfs::Confinement> confinement;
  if (c.confined) confinement.emplace(folder.path(), std::set<std::string>{"spool.db", "spool.db-journal"});
  const char* vfs = fixtures::confined_vfs::name();
  ASSERT_NE(vfs, nullptr);

  const auto started = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  const int queried = opened == SQLITE_OK ? sqlite3_exec(db, "CREATE TABLE t(x);", nullptr, nullptr, nullptr) : opened;
  sqlite3_close(db);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(queried == SQLITE_OK, c.opens) << sqlite3_errstr(queried);
  if (!c.opens) {
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfinedVfsTest,
    testing::Values(ConfinedOpenCase{"the named file", true, "spool.db", nullptr, true},
                    ConfinedOpenCase{"no confinement", false, "spool.db", nullptr, false},
                    ConfinedOpenCase{"another name in the folder", true, "other.db", nullptr, false},
                    ConfinedOpenCase{"the name in another folder", true, "/spool.db", nullptr, false},
                    ConfinedOpenCase{"the named file as a FIFO", true, "spool.db",
                                     [](const fs::path& f, const fs::path&) {
                                       ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
                                     },
                                     false},
                    ConfinedOpenCase{"the named file as a link outward", true, "spool.db",
                                     [](const fs::path& f, const fs::path& outside) {
                                       fs::create_symlink(outside / "elsewhere.db", f);
                                     },
                                     false}),
    [](const testing::TestParamInfo<ConfinedOpenCase>& c) { return std::to_string(c.index); });

// A home whose registry holds its own perch beside links to outside perches
// and spools: only the home's own rows count, and the outside stays as it was.
TEST(SpoolBounds, AHomeCountsOnlyItsOwnPerchesAndWritesNothingOutside) {
  const Home home;
  fixtures::register_perch(home.home.path(), fixtures::own_perch("own"));
  make_db(fixtures::spool_db_path(home.home.path(), "own"), one_row);
  const fs::path stray = home.outside.path() / "stray";
  fs::create_directories(stray);
  make_db(stray / "spool.db", one_row, true);
  const fs::path registry = fixtures::veskery_dir(home.home.path());
  fs::create_directory_symlink(stray, registry / "linked-perch");
  fs::create_directories(registry / "linked-spool");
  fs::create_symlink(stray / "spool.db", registry / "linked-spool" / "spool.db");
  const Snapshot outside_before = snapshot(home.outside.path());

  EXPECT_EQ(fixtures::version_change_rows_in_home(home.home.path()), 1u);
  EXPECT_EQ(fixtures::version_change_bodies(registry / "linked-perch" / "spool.db"), std::vector<std::string>{});
  EXPECT_EQ(snapshot(home.outside.path()), outside_before);
}

}  // namespace
