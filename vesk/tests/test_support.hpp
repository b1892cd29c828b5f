#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/file_mode_override.hpp"
#include "spool.hpp"
#include "testkit/environment.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace vesk::testing {

namespace fs = std::filesystem;

// Six releases, newest first, one day apart: 1.10.10 down to 1.10.5.
inline constexpr std::string_view six_entry_changelog =
    "# Changelog\n\n"
    "## [1.10.10] - 2026-05-16\n\n- Multi-step test entry for 1.10.10.\n\n"
    "## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n\n"
    "## [1.10.8] - 2026-05-14\n\n- Entry for 1.10.8.\n\n"
    "## [1.10.7] - 2026-05-13\n\n- Entry for 1.10.7.\n\n"
    "## [1.10.6] - 2026-05-12\n\n- Entry for 1.10.6.\n\n"
    "## [1.10.5] - 2026-05-11\n\n- Entry for 1.10.5.\n";

// A changelog as a Windows editor would save it.
inline std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A pid that was just in use and is now free: a reaped child's.
inline pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Whole files, exact bytes; both throw naming the path and errno.
using testkit::read_file;
using testkit::write_file;

// Bodies of the version-change rows of a spool, oldest first; none when the
// file is absent (opening it would create it) or is no database.
inline std::vector<std::string> version_change_bodies(const fs::path& spool) {
  std::vector<std::string> bodies;
  if (std::error_code ec; !fs::is_regular_file(spool, ec)) return bodies;
  vesk::SqliteDb db = vesk::open_spool(spool);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "SELECT body FROM messages WHERE from_id = 'version-change' ORDER BY id",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return bodies;
  }
  vesk::SqliteStatement stmt(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(raw, 0);
    bodies.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  return bodies;
}

// What register_perch writes for one perch: its folder name and record members.
struct PerchRegistration {
  std::string id;
  std::string session_id;
  std::string mode = "listen";
  nlohmann::json pid = static_cast<int>(::getpid());
};

// A perch the way a running vesk leaves it: ready marker plus compact record.
inline fs::path register_perch(const fs::path& home, const PerchRegistration& perch) {
  const fs::path dir = home / "veskery" / perch.id;
  fs::create_directories(dir);
  write_file(dir / "ready", "");
  nlohmann::ordered_json info{{"vesk_id", perch.id},
                              {"started", "2026-05-17 00:00:00 PDT"},
                              {"pid", perch.pid},
                              {"parent_pid", perch.pid},
                              {"mode", perch.mode},
                              {"session_id", perch.session_id},
                              {"state", perch.mode},
                              {"project_history", nlohmann::json::array()}};
  write_file(dir / "info.json", info.dump());
  return dir;
}

// Sets or removes variables of our environment and puts them back on scope exit.
using ScopedEnv = testkit::ScopedEnv;

// Root reads and writes through any file mode. While this lives, the calling
// thread does without that power where the system can drop it; active() is
// false when it could not be dropped.
using WithoutFileModeOverride = platform::WithoutFileModeOverride;

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_dir_.emplace("vesk-unit");
    home_ = temp_dir_->path();
  }
  void TearDown() override { temp_dir_.reset(); }

  std::optional<testkit::TempDir> temp_dir_;
  fs::path home_;
};

}  // namespace vesk::testing
