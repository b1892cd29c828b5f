#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {

// Failure of a spool operation; the message carries SQLite's own text.
class SpoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// A perch's message spool, read by the perch and written by whoever has news for it.
std::filesystem::path spool_path(const std::filesystem::path& perch_dir);

inline constexpr const char* spool_file_name = "spool.db";

// How long a spool's user waits for other writers unless told otherwise.
inline constexpr std::chrono::milliseconds default_busy_wait{5000};

// Opens (creating if needed) with extended result codes and default_busy_wait
// as its busy timeout.
SqliteDb open_spool(const std::filesystem::path& path);

// Appends one message in its own transaction, creating the table if missing,
// to the spool in the held perch folder `perch_dir` (`shown` names that
// folder). The spool and SQLite's journal beside it are opened relative to
// that descriptor and only as regular files with one name, never through a
// link. A non-empty `once_key` is recorded with the message in the same
// transaction, and a key recorded before makes this call queue nothing and
// return false. Waits at most `busy_wait` for other writers. Throws
// SpoolError; on failure nothing is left behind.
bool queue_message(int perch_dir, const std::filesystem::path& shown, std::string_view from_id,
                   std::string_view to_id, std::string_view body, std::string_view once_key = {},
                   std::chrono::milliseconds busy_wait = default_busy_wait);

// Whether a message was queued with `once_key` in the spool of the held perch
// folder `perch_dir`. An absent spool holds none and is not created. Throws
// SpoolError when the spool cannot be read within `busy_wait`.
bool spool_holds_key(int perch_dir, const std::filesystem::path& shown, std::string_view once_key,
                     std::chrono::milliseconds busy_wait);

// The SQLite file layer the spool is opened through: names kept as given
// (relative to the working directory), and only regular files with one name.
sqlite3_vfs* held_folder_vfs();
void queue_message(const std::filesystem::path& spool, std::string_view from_id,
                   std::string_view to_id, std::string_view body);

}  // namespace vesk
