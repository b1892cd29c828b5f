#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/home.hpp"

// The files a scenario seeds besides the sentinel (changelog, perch records)
// and the reader of the spools vesk leaves behind: the shared fixtures of
// fixtures/, written through write_file_exact so that a failure can rebuild
// them, and read with what was found traced.
namespace suite {

using fixtures::changelog_path;
using fixtures::ONE_ENTRY_CHANGELOG;
using fixtures::perch_dir;
using fixtures::SIX_ENTRY_CHANGELOG;
using fixtures::spool_db_path;
using fixtures::veskery_dir;

// CHANGELOG.md in the sandbox root, create-or-truncate; throws on failure.
void write_changelog(const std::filesystem::path& root);

// The pid by which vesk sees the suite process, as perch records name it:
// the suite's own, or 1 where vesk runs in a PID namespace of its own
// (testkit/process_tree.hpp), where the suite's is invisible: that
// namespace's init, the suite's too, which runs as long as vesk does.
std::int64_t suite_pid_as_vesk_sees_it();

// veskery/<id>/{ready, info.json} for the scenario's own perch
// (mode listen, session test-session, state listener). Throws on failure.
void register_perch(const std::filesystem::path& root, std::string_view perch_id);
// A live perch (session test-session-live) and its partner <id>-psyche.
void register_live_and_psyche_perches(const std::filesystem::path& root, std::string_view live_id);
// Any perch record, written as the two above write theirs.
void register_perch_record(const std::filesystem::path& root, const fixtures::Perch& perch);

// The folders a check that no perch holds something must look in: each
// folder in the registry, and each that an entry linked within the sandbox
// leads to, resolved beneath the sandbox root with no link left on the way
// (platform::resolve_beneath), so that a spool read there follows no link.
// What it could not look in (a link out of the sandbox or to nothing, a
// registry it cannot list) is in `unseen`, with why, and such a check fails.
struct PerchFolders {
  struct Unseen {
    std::filesystem::path entry;
    std::string why;
  };
  std::vector<std::filesystem::path> folders;  // in listing order
  std::vector<Unseen> unseen;
};
PerchFolders perch_folders(const std::filesystem::path& root);

// Never fail: a missing spool reads as nothing / 0, and reading creates no
// file. The perch id is the folder name as text. A spool that is
// there but cannot be read (no regular file within testkit::READ_BOUND, or
// beside one that is not, a value past that bound, not a database, a query
// past its bounds) reads as nothing / UNREADABLE_SPOOL, and the trace of the
// run being judged says what was found. A body that is not valid UTF-8
// reads as nothing.
std::optional<std::string> latest_version_change_body(const std::filesystem::path& root,
                                                      std::string_view perch_id);
// The count of a spool that is there but reads as nothing, so that a check
// for no rows fails on it rather than passing.
inline constexpr std::int64_t UNREADABLE_SPOOL = -1;
std::int64_t count_version_change_rows(const std::filesystem::path& root, std::string_view perch_id);
// The same for a perch found on disk, named by its folder: no text between
// the system's name and the spool read.
std::int64_t count_version_change_rows_in(const std::filesystem::path& perch_folder);

}  // namespace suite
