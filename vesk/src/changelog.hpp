#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vesk {

// The plugin's changelog, shipped in its install root.
std::filesystem::path changelog_path(const std::filesystem::path& plugin_root);

// How far an update went according to the changelog.
struct ChangelogStep {
  int step_count = 1;    // releases above the old version up to and including the new one
  std::string old_date;  // release dates, YYYY-MM-DD; empty when the changelog lacks them
  std::string new_date;
};

// Reads the "## [X.Y.Z] - YYYY-MM-DD" headings and counts the releases that
// rank above the old version and at or below the new one by semantic-version
// precedence, so build metadata plays no part and entries may be in any order.
// The count is never below 1: a changelog that lacks the new version still had
// an update happen, and a rollback, which has no releases between, counts
// as one.
ChangelogStep changelog_step(std::string_view text, std::string_view old_version,
                             std::string_view new_version);

// Changelogs of real plugins stay far below this.
inline constexpr std::size_t max_changelog_bytes = 4 * 1024 * 1024;

// changelog_step over the changelog in `plugin_root`; without a readable
// changelog the update counts as one release without dates, noted on `err`.
ChangelogStep read_changelog_step(const std::optional<std::filesystem::path>& plugin_root,
                                  std::string_view old_version, std::string_view new_version,
                                  std::ostream& err);

}  // namespace vesk
