#include "spool.hpp"

#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "file_at.hpp"
#ifndef _WIN32
#include "platform/open_base.hpp"
#endif
#include "unique_fd.hpp"

namespace vesk {
namespace {

constexpr const char* create_messages_sql =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "to_id TEXT, "
    "body TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))";

// Keys of messages queued at most once, kept beside them.
constexpr const char* create_once_keys_sql =
    "CREATE TABLE IF NOT EXISTS queued_once (key TEXT PRIMARY KEY, message_id INTEGER)";

constexpr const char* insert_message_sql =
    "INSERT INTO messages (from_id, to_id, body) VALUES (?1, ?2, ?3)";

constexpr const char* find_once_key_sql = "SELECT 1 FROM queued_once WHERE key = ?1";

constexpr const char* claim_once_key_sql =
    "INSERT OR IGNORE INTO queued_once (key, message_id) VALUES (?1, last_insert_rowid())";

// Why the file layer last refused a file, which SQLite itself reports only
// as "unable to open database file"; and the folder it works in, to name it.
thread_local std::string refused_file;
thread_local const std::filesystem::path* held_folder = nullptr;

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  std::string message = fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory");
  if (!refused_file.empty()) message += fmt::format(" ({})", std::exchange(refused_file, {}));
  throw SpoolError(message);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

SqliteStatement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db, fmt::format("cannot prepare {}", sql));
  return SqliteStatement(raw);
}

void bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  // A null pointer would bind SQL NULL, not an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    fail(db, "cannot bind a message value");
  }
}

void configure(sqlite3* db, std::chrono::milliseconds busy_wait) {
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(std::max<std::chrono::milliseconds::rep>(busy_wait.count(), 0)));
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

// SQLite opens files by name. On POSIX its own resolution of a full path would
// name the folder anew at every open. So the spool is opened by its bare
// name while the working directory is the held perch folder: the kernel then
// resolves it against that very folder, wherever it has been moved or
// swapped meanwhile. This VFS is the default one, except that it keeps names
// as given and opens only what is absent or a regular file with one name and
// no link, so a FIFO cannot block SQLite's open or read and no write of
// SQLite (database, journal, WAL) lands in a file outside the folder.
// Windows has no working folder to hold by handle: there the name is the
// full path of the held folder, which cannot be renamed or removed while
// vesk holds it, and the same checks refuse reparse points, files with
// other names and anything not on disk.
sqlite3_vfs* base_vfs = nullptr;

int keep_name(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// False, with the reason kept for the error message, when `name` is there
// but is no regular file of one name; absent is fine, SQLite creates it.
bool usable_for_sqlite(const char* name) {
  const std::filesystem::path shown = held_folder ? *held_folder / name : std::filesystem::path(name);
  const Opened checked = open_file_at(working_folder, name, shown, O_RDONLY, 0666, /*written_later=*/true);
  // Not permitted: SQLite says so itself.
  if (checked.fd || checked.absent() || checked.error == EACCES) return true;
  refused_file = checked.problem;
  return false;
}

int open_regular_only(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // A failed open must still leave pMethods null, as SQLite expects of every VFS.
  file->pMethods = nullptr;
  if (name != nullptr) {
    if (!usable_for_sqlite(name)) return SQLITE_CANTOPEN;
    // The WAL index is mapped by the default layer without passing here:
    // checked with the database it belongs to.
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && !usable_for_sqlite((std::string(name) + "-shm").c_str())) {
      return SQLITE_CANTOPEN;
    }
  }
  return base_vfs->xOpen(vfs, name, file, flags, out_flags);
}

}  // namespace

sqlite3_vfs* held_folder_vfs() {
  static sqlite3_vfs vfs = [] {
    base_vfs = sqlite3_vfs_find(nullptr);
    sqlite3_vfs copy = *base_vfs;
    copy.zName = "vesk-held-folder";
    copy.xFullPathname = keep_name;
    copy.xOpen = open_regular_only;
    copy.pNext = nullptr;
    return copy;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? &vfs : nullptr;
}

namespace {

#ifdef _WIN32
// The name SQLite opens the spool by, for as long as it lives: the full path
// below the held folder.
class SpoolName {
 public:
  SpoolName(int dir, const std::filesystem::path& shown) : name_(full_path_at(dir, spool_file_name)) {
    if (name_.empty()) {
      throw SpoolError(fmt::format("cannot name the folder {}: {}", path_text(shown), std::strerror(errno)));
    }
    held_folder = &shown;
  }
  ~SpoolName() { held_folder = nullptr; }
  SpoolName(const SpoolName&) = delete;
  SpoolName& operator=(const SpoolName&) = delete;

  const char* get() const { return name_.c_str(); }

 private:
  std::string name_;
};
#else
// Makes `dir` the working directory for as long as it lives, so that the
// spool's bare name is resolved against it. vesk is single-threaded.
class SpoolName {
 public:
  SpoolName(int dir, const std::filesystem::path& shown)
      : previous_(::open(".", platform::OPEN_AS_BASE | O_DIRECTORY | O_CLOEXEC)) {
    // The caller's folder may be one we cannot search, and so cannot name
    // again: then we leave for the root on the way out, which anyone can enter.
    if (::fchdir(dir) != 0) {
      throw SpoolError(fmt::format("cannot enter {}: {}", path_text(shown), std::strerror(errno)));
    }
    held_folder = &shown;
  }
  ~SpoolName() {
    held_folder = nullptr;
    if (previous_ ? ::fchdir(previous_.get()) != 0 : ::chdir("/") != 0) {
      // Nothing after us depends on the working directory.
    }
  }
  SpoolName(const SpoolName&) = delete;
  SpoolName& operator=(const SpoolName&) = delete;

  const char* get() const { return spool_file_name; }

 private:
  UniqueFd previous_;
};
#endif

bool queue_in(sqlite3* db, std::string_view from_id, std::string_view to_id, std::string_view body,
              std::string_view once_key) {
  Transaction transaction(db);
  exec(db, create_messages_sql);
  SqliteStatement insert = prepare(db, insert_message_sql);
  bind_text(db, insert.get(), 1, from_id);
  bind_text(db, insert.get(), 2, to_id);
  bind_text(db, insert.get(), 3, body);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) fail(db, "cannot insert the message");
  if (!once_key.empty()) {
    exec(db, create_once_keys_sql);
    SqliteStatement claim = prepare(db, claim_once_key_sql);
    bind_text(db, claim.get(), 1, once_key);
    if (sqlite3_step(claim.get()) != SQLITE_DONE) fail(db, "cannot record the message key");
    if (sqlite3_changes(db) == 0) return false;  // queued before: the rollback drops this copy
  }
  transaction.commit();
  return true;
}

}  // namespace

std::filesystem::path spool_path(const std::filesystem::path& perch_dir) {
  return perch_dir / spool_file_name;
}

SqliteDb open_spool(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path_text(path).c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  SqliteDb db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) fail(db.get(), fmt::format("cannot open {}", path_text(path)));
  configure(db.get(), default_busy_wait);
  return db;
}

namespace {

// Runs `use` on the spool in the held perch folder `perch_dir`, named for
// SQLite as SpoolName says for as long as SQLite may open files. Without
// `create`, an absent spool is not made and `use` is not called.
template <typename Use>
void with_spool_in(int perch_dir, const std::filesystem::path& shown, bool create,
                   std::chrono::milliseconds busy_wait, Use use) {
  refused_file.clear();
  const std::filesystem::path spool = spool_path(shown);
  // Created here rather than by SQLite, so a new spool follows the umask
  // like any file, and refused here when it is a link, has other names or
  // is no regular file.
  const Opened file = open_file_at(perch_dir, spool_file_name, spool, create ? O_RDONLY | O_CREAT : O_RDONLY,
                                   0666, /*written_later=*/true);
  if (!file.fd) {
    if (!create && file.absent()) return;
    throw SpoolError(file.problem);
  }
  sqlite3_vfs* vfs = held_folder_vfs();
  if (vfs == nullptr) throw SpoolError("cannot register the SQLite file layer");
  const SpoolName name(perch_dir, shown);
  sqlite3* raw = nullptr;
  // Read-write even to look: a run killed mid-write leaves a journal that
  // the next reader must roll back.
  const int rc = sqlite3_open_v2(name.get(), &raw,
                                 SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                                     SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 vfs->zName);
  SqliteDb db(raw);  // closed before the name goes
  if (rc != SQLITE_OK) fail(db.get(), fmt::format("cannot open {}", path_text(spool)));
  configure(db.get(), busy_wait);
  use(db.get());
}

}  // namespace

bool queue_message(int perch_dir, const std::filesystem::path& shown, std::string_view from_id,
                   std::string_view to_id, std::string_view body, std::string_view once_key,
                   std::chrono::milliseconds busy_wait) {
  bool queued = false;
  with_spool_in(perch_dir, shown, /*create=*/true, busy_wait,
                [&](sqlite3* db) { queued = queue_in(db, from_id, to_id, body, once_key); });
  return queued;
}

bool spool_holds_key(int perch_dir, const std::filesystem::path& shown, std::string_view once_key,
                     std::chrono::milliseconds busy_wait) {
  bool holds = false;
  with_spool_in(perch_dir, shown, /*create=*/false, busy_wait, [&](sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, find_once_key_sql, -1, &raw, nullptr) != SQLITE_OK) {
      // No key was ever recorded in this spool.
      if (std::string_view(sqlite3_errmsg(db)).starts_with("no such table")) return;
      fail(db, fmt::format("cannot prepare {}", find_once_key_sql));
    }
    const SqliteStatement find(raw);
    bind_text(db, raw, 1, once_key);
    const int rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db, "cannot look for the message key");
    holds = rc == SQLITE_ROW;
  });
  return holds;
}

void queue_message(const std::filesystem::path& spool, std::string_view from_id, std::string_view to_id,
                   std::string_view body) {
  const std::filesystem::path folder = spool.parent_path().empty() ? "." : spool.parent_path();
  const Opened dir = open_dir(folder);
  if (!dir.fd) throw SpoolError(dir.problem);
  queue_message(dir.fd.get(), folder, from_id, to_id, body);
}

}  // namespace vesk
