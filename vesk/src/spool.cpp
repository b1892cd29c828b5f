#include "spool.hpp"

#include <fmt/format.h>

namespace vesk {
namespace {

constexpr int busy_timeout_ms = 5000;

constexpr const char* create_messages_sql =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "to_id TEXT, "
    "body TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))";

constexpr const char* insert_message_sql =
    "INSERT INTO messages (from_id, to_id, body) VALUES (?1, ?2, ?3)";

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw SpoolError(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

void bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  // A null pointer would bind SQL NULL, not an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    fail(db, "cannot bind a message value");
  }
}

// Rolls back unless committed, so a failed insert leaves no open transaction.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "COMMIT");
    committed_ = true;
  }

 private:
  sqlite3* db_;
  bool committed_ = false;
};

}  // namespace

std::filesystem::path spool_path(const std::filesystem::path& perch_dir) {
  return perch_dir / "spool.db";
}

SqliteDb open_spool(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  SqliteDb db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) fail(db.get(), fmt::format("cannot open {}", path.string()));
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  return db;
}

void queue_message(const std::filesystem::path& spool, std::string_view from_id,
                   std::string_view to_id, std::string_view body) {
  SqliteDb db = open_spool(spool);
  Transaction transaction(db.get());
  exec(db.get(), create_messages_sql);

  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), insert_message_sql, -1, &raw, nullptr) != SQLITE_OK) {
    fail(db.get(), "cannot prepare the message insert");
  }
  SqliteStatement insert(raw);
  bind_text(db.get(), insert.get(), 1, from_id);
  bind_text(db.get(), insert.get(), 2, to_id);
  bind_text(db.get(), insert.get(), 3, body);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) fail(db.get(), "cannot insert the message");
  transaction.commit();
}

}  // namespace vesk
