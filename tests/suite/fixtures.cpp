#include "suite/fixtures.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process_alive.hpp"
#ifdef _WIN32
#include "platform/wide_text.hpp"
#endif
#include "suite/constants.hpp"
#include "suite/files.hpp"
#include "suite/text.hpp"
#include "suite/vesk_run.hpp"
#include "testkit/files.hpp"

namespace suite {

const std::string_view SIX_ENTRY_CHANGELOG =
    "# Changelog\n"
    "\n"
    "## [1.10.10] - 2026-05-16\n"
    "\n"
    "- Multi-step test entry for 1.10.10.\n"
    "\n"
    "## [1.10.9] - 2026-05-15\n"
    "\n"
    "- Entry for 1.10.9.\n"
    "\n"
    "## [1.10.8] - 2026-05-14\n"
    "\n"
    "- Entry for 1.10.8.\n"
    "\n"
    "## [1.10.7] - 2026-05-13\n"
    "\n"
    "- Entry for 1.10.7.\n"
    "\n"
    "## [1.10.6] - 2026-05-12\n"
    "\n"
    "- Entry for 1.10.6.\n"
    "\n"
    "## [1.10.5] - 2026-05-11\n"
    "\n"
    "- Entry for 1.10.5.\n";

const std::string_view ONE_ENTRY_CHANGELOG =
    "# Changelog\n"
    "\n"
    "## [1.10.9] - 2026-05-15\n"
    "\n"
    "- Entry for 1.10.9.\n";

namespace {

// The name SQLite opens a file by: the path's own bytes on POSIX, UTF-8 on Windows.
std::string sqlite_file_name(const std::filesystem::path& path) {
#ifdef _WIN32
  return platform::to_utf8(path.native());
#else
  return path.native();
#endif
}

struct PerchKind {
  std::string_view mode;
  std::string_view session_id;
  std::string_view state;
};

constexpr PerchKind own_perch{"listen", "test-session", "listener"};
constexpr PerchKind live_perch{"live", "test-session-live", "live"};
constexpr PerchKind psyche_perch{"psyche", "test-session-psyche", "psyche"};

void write_perch(const std::filesystem::path& root, std::string_view perch_id, const PerchKind& kind) {
  const auto dir = perch_dir(root, perch_id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, "cannot create perch directory " + dir.string());
  write_file_exact(dir / "ready", "");

  // The suite itself is the perch's process: alive for as long as vesk looks.
  const auto pid = static_cast<std::uint32_t>(platform::own_process_id());
  nlohmann::ordered_json record;
  record["vesk_id"] = perch_id;
  record["started"] = "2026-05-17 00:00:00 PDT";
  record["pid"] = pid;
  record["parent_pid"] = pid;
  record["mode"] = kind.mode;
  record["session_id"] = kind.session_id;
  record["state"] = kind.state;
  record["project_history"] = nlohmann::ordered_json::array();
  const std::string text = record.dump();
  // Both ids name us; whoever replays this seeding must name a live process of its own.
  const std::string pid_text = std::to_string(pid);
  std::vector<ByteSpan> pid_at;
  for (std::string_view member : {R"("pid":)", R"("parent_pid":)"}) {
    pid_at.push_back({text.find(member) + member.size(), pid_text.size()});
  }
  write_file_exact(dir / "info.json", text, std::move(pid_at));
}

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

constexpr int spool_open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(spool_open_flags == 0x8046);

// SQLite reads the spool and, when they exist, its journal, WAL and shared
// memory files itself, and would block on a FIFO there; each must be a regular
// file within the bound. A spool that is not counts as unreadable, and the
// trace says what was found.
bool spool_files_readable(const std::filesystem::path& spool, const testkit::FileCheck& spool_check) {
  std::vector<std::pair<std::filesystem::path, testkit::FileCheck>> checks{{spool, spool_check}};
  for (std::string_view suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path side = spool;
    side += suffix;
    checks.emplace_back(side, testkit::check_regular_file(side));
  }
  for (const auto& [file, check] : checks) {
    if (check.readable || check.absent) continue;
    trace_finding(fmt::format("{} read as nothing: {} is {}", path_text(spool),
                              path_text(file.filename()), check.found));
    return false;
  }
  return true;
}

// The first row of `query` on the perch's spool, or nothing when the spool is
// absent, cannot be opened, or the query fails or yields no row.
template <typename Read>
auto first_row(const std::filesystem::path& root, std::string_view perch_id, const char* query, Read read)
    -> decltype(read(static_cast<sqlite3_stmt*>(nullptr))) {
  const auto path = spool_db_path(root, perch_id);
  const testkit::FileCheck spool = testkit::check_regular_file(path);
  if (spool.absent) return std::nullopt;  // opening would create it
  if (!spool_files_readable(path, spool)) return std::nullopt;

  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(sqlite_file_name(path).c_str(), &raw, spool_open_flags, nullptr);
  Connection db(raw);
  if (opened != SQLITE_OK) return std::nullopt;
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);
  // A value past the bound fails the query (SQLITE_TOOBIG) rather than fill memory.
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, static_cast<int>(testkit::READ_BOUND));

  sqlite3_stmt* raw_statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), query, -1, &raw_statement, nullptr) != SQLITE_OK) return std::nullopt;
  Statement statement(raw_statement);
  const int stepped = sqlite3_step(statement.get());
  if (stepped == SQLITE_TOOBIG) {
    trace_finding(fmt::format("{} read as nothing: it holds a value longer than {} bytes",
                              path_text(path), testkit::READ_BOUND));
  }
  if (stepped != SQLITE_ROW) return std::nullopt;
  return read(statement.get());
}

}  // namespace

std::filesystem::path changelog_path(const std::filesystem::path& root) { return root / "CHANGELOG.md"; }

void write_changelog(const std::filesystem::path& root) { write_file_exact(changelog_path(root), SIX_ENTRY_CHANGELOG); }

void register_perch(const std::filesystem::path& root, std::string_view perch_id) {
  write_perch(root, perch_id, own_perch);
}

void register_live_and_psyche_perches(const std::filesystem::path& root, std::string_view live_id) {
  write_perch(root, live_id, live_perch);
  write_perch(root, std::string(live_id) + "-psyche", psyche_perch);
}

std::filesystem::path veskery_path(const std::filesystem::path& root) { return root / "veskery"; }

std::filesystem::path perch_dir(const std::filesystem::path& root, std::string_view perch_id) {
  return veskery_path(root) / perch_id;
}

std::filesystem::path spool_db_path(const std::filesystem::path& root, std::string_view perch_id) {
  return perch_dir(root, perch_id) / "spool.db";
}

std::optional<std::string> latest_version_change_body(const std::filesystem::path& root,
                                                      std::string_view perch_id) {
  return first_row(root, perch_id,
                   "SELECT body FROM messages WHERE from_id = 'version-change' ORDER BY id DESC LIMIT 1",
                   [](sqlite3_stmt* row) -> std::optional<std::string> {
                     // A BLOB would convert silently; only real TEXT counts as a body.
                     if (sqlite3_column_type(row, 0) != SQLITE_TEXT) return std::nullopt;
                     const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
                     std::string body(text, static_cast<std::size_t>(sqlite3_column_bytes(row, 0)));
                     if (!is_valid_utf8(body)) return std::nullopt;
                     return body;
                   });
}

std::int64_t count_version_change_rows(const std::filesystem::path& root, std::string_view perch_id) {
  return first_row(root, perch_id, "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change'",
                   [](sqlite3_stmt* row) -> std::optional<std::int64_t> {
                     if (sqlite3_column_type(row, 0) != SQLITE_INTEGER) return std::nullopt;
                     return sqlite3_column_int64(row, 0);
                   })
      .value_or(0);
}

}  // namespace suite
