/*
 * Tests appending messages to a spool, which is an SQLite database file, and the file layer
 * beneath it. Messages go in through queue_message, while rows() and count_rows() read them back
 * over connections of their own and so see what was committed to the file. The cases cover
 * creating the table, keeping existing rows, waiting for another writer and failing with
 * SpoolError. The last test opens no database and calls the path function of the file layer
 * directly.
 */
#include "spool.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "testkit/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;

struct Row {
  std::string from_id, to_id, body, created_at;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.from_id << " -> " << r.to_id << ": " << r.body << " @" << r.created_at;
}

std::string column_text(sqlite3_stmt* stmt, int col) {
  // SQLite returns a null pointer for a NULL column, and a std::string must not be built from one.
  // The marker also keeps NULL distinct from empty text. The copy is needed because the pointer
  // does not outlive the next step.
  const auto* text = sqlite3_column_text(stmt, col);
  return text ? reinterpret_cast<const char*>(text) : "<NULL>";
}

std::vector<Row> rows(const fs::path& spool) {
  vesk::SqliteDb db = vesk::open_spool(spool);
  sqlite3_stmt* raw = nullptr;
  // A function that returns a value cannot use ASSERT. If preparing fails, raw stays null,
  // stepping it yields no row, and the result is empty.
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), "SELECT from_id, to_id, body, created_at FROM messages ORDER BY id",
                               -1, &raw, nullptr),
            SQLITE_OK);
  // Declared after db and therefore destroyed before it: a statement has to be finalized before
  // its connection closes.
  vesk::SqliteStatement stmt(raw);
  std::vector<Row> out;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    out.push_back({column_text(raw, 0), column_text(raw, 1), column_text(raw, 2), column_text(raw, 3)});
  }
  return out;
}

// Names no columns, so it also works on the table with a foreign layout in
// FailuresThrowAndLeaveNoRow. Failure gives -1, which cannot be taken for an empty table.
std::int64_t count_rows(const fs::path& spool) {
  vesk::SqliteDb db = vesk::open_spool(spool);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT COUNT(*) FROM messages", -1, &raw, nullptr) != SQLITE_OK) {
    return -1;
  }
  vesk::SqliteStatement stmt(raw);
  return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int64(raw, 0) : -1;
}

class QueueMessageTest : public vesk::test_support::TempDirTest {
 protected:
  fs::path spool() const { return vesk::spool_path(home_); }
};

TEST_F(QueueMessageTest, CreatesTheTableAndAppends) {
  vesk::queue_message(spool(), "version-change", "test-vesk", "first");
  // Bound, not spliced into SQL: quotes and semicolons arrive as written.
  vesk::queue_message(spool(), "peer", "", "it's'; DROP TABLE messages; --");
  const auto got = rows(spool());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from_id, "version-change");
  EXPECT_EQ(got[0].to_id, "test-vesk");
  EXPECT_EQ(got[0].body, "first");
  // The time varies from run to run, so only its length of 24 characters is compared.
  EXPECT_EQ(got[0].created_at.size(), std::string("2026-05-17T00:00:00.000Z").size()) << got[0].created_at;
  // An empty recipient is stored as empty text; a NULL would come back as <NULL>.
  EXPECT_EQ(got[1].to_id, "");
  EXPECT_EQ(got[1].body, "it's'; DROP TABLE messages; --");
}

TEST_F(QueueMessageTest, KeepsOtherTablesAndRows) {
  {
    // The inner scope closes this connection before queue_message opens the spool.
    vesk::SqliteDb db = vesk::open_spool(spool());
    ASSERT_EQ(sqlite3_exec(db.get(),
                           "CREATE TABLE other (x); "
                           "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "from_id TEXT NOT NULL, to_id TEXT, body TEXT NOT NULL, "
                           "created_at TEXT NOT NULL DEFAULT 'then'); "
                           "INSERT INTO messages (from_id, to_id, body) VALUES ('peer', 'x', 'hi');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  vesk::queue_message(spool(), "version-change", "test-vesk", "notice");
  const auto got = rows(spool());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Row{"peer", "x", "hi", "then"}));
  EXPECT_EQ(got[1].body, "notice");
}

// Another writer holds the spool for a moment: the notice waits for it, well
// inside the busy timeout, instead of failing at once.
TEST_F(QueueMessageTest, WaitsForAWriterThatLetsGo) {
  using namespace std::chrono_literals;
  // Creates the file and the table first: the writer thread opens without SQLITE_OPEN_CREATE and
  // inserts straight away.
  vesk::queue_message(spool(), "peer", "", "before");
  // A pipe, not std::latch: libstdc++ waits on a latch with a raw futex syscall.
  const testkit::Pipe held = testkit::make_pipe();
  // The thread writes these and the test reads them only after join, so they need no lock. The
  // start value -1 is not SQLITE_OK, so a step that never ran fails the checks.
  int begin_rc = -1, commit_rc = -1;
  std::thread writer([&] {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(platform::path_text(spool()).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    vesk::SqliteDb db(raw);
    // IMMEDIATE takes the write lock at BEGIN instead of at the first write.
    begin_rc = sqlite3_exec(db.get(),
                            "BEGIN IMMEDIATE; "
                            "INSERT INTO messages (from_id, to_id, body) VALUES ('peer', '', 'held')",
                            nullptr, nullptr, nullptr);
    // Sent only once the lock is held; the read in the main thread blocks until then, so
    // queue_message cannot start too early.
    EXPECT_EQ(::write(held.write_end.get(), "h", 1), 1);
    // The lock is held for 1 s, while the test asks for a wait of at least 800 ms. That leaves 200
    // ms for the main thread to wake up and take its start time.
    std::this_thread::sleep_for(1s);
    commit_rc = sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  char byte = 0;
  EXPECT_EQ(::read(held.read_end.get(), &byte, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(vesk::queue_message(spool(), "version-change", "test-vesk", "notice"));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Has to come before the ASSERT lines: they return on failure, and destroying a thread that is
  // still joinable ends the program.
  writer.join();
  ASSERT_EQ(begin_rc, SQLITE_OK);
  ASSERT_EQ(commit_rc, SQLITE_OK);
  // It met the held lock, rather than slipping in before it.
  EXPECT_GE(waited, 800ms);
  const auto got = rows(spool());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].body, "held");
  EXPECT_EQ(got[2].body, "notice");
}

TEST_F(QueueMessageTest, FailuresThrowAndLeaveNoRow) {
  // A spool whose table cannot take our row: the insert fails inside the transaction.
  {
    vesk::SqliteDb db = vesk::open_spool(spool());
    // The name matches but from_id, to_id and body are missing, so creating the table only when
    // absent would not help the insert.
    ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE messages (id INTEGER PRIMARY KEY, text TEXT)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_THROW(vesk::queue_message(spool(), "version-change", "test-vesk", "notice"), vesk::SpoolError);
  EXPECT_EQ(count_rows(spool()), 0);

  // Puts a folder where the database file should be, so opening it has to fail.
  fs::create_directories(home_ / "dir" / "spool.db");
  EXPECT_THROW(vesk::queue_message(vesk::spool_path(home_ / "dir"), "a", "b", "c"), vesk::SpoolError);
  EXPECT_THROW(vesk::queue_message(vesk::spool_path(home_ / "missing"), "a", "b", "c"),
               vesk::SpoolError);
  // A missing parent folder is an error and must not be created on the way.
  EXPECT_FALSE(fs::exists(home_ / "missing"));
}

// The spool's file layer hands names on as given, as long as they fit the
// room SQLite gives it, the terminating zero included; a byte more is refused.
TEST(HeldFolderFileLayer, KeepsNamesThatFitAndRefusesOneByteMore) {
  sqlite3_vfs* vfs = vesk::held_folder_vfs();
  ASSERT_NE(vfs, nullptr);
  // SQLite hands xFullPathname a buffer of mxPathname + 1 bytes, the extra one being for the
  // terminating zero.
  const int room = vfs->mxPathname + 1;
  // The 16 spare bytes keep a write slightly past the room inside the vector.
  std::vector<char> out(static_cast<std::size_t>(room) + 16, 'x');
  for (const int length : {room - 1, room}) {
    SCOPED_TRACE(length);
    // "folder/" has 7 characters, so the name is exactly length long without its zero. At room - 1
    // name and zero fill the room; at room they need one byte more.
    const std::string name = "folder/" + std::string(static_cast<std::size_t>(length) - 7, 'n');
    const int rc = vfs->xFullPathname(vfs, name.c_str(), room, out.data());
    if (length < room) {
      EXPECT_EQ(rc, SQLITE_OK);
      EXPECT_EQ(std::string(out.data()), name);
    } else {
      EXPECT_EQ(rc, SQLITE_CANTOPEN);
    }
  }
}

}  // namespace
