/*
 * Records the state of the files that scenarios judge and tells which of them differ between two
 * such records. Each state is one string whose first character says whether file bytes or a
 * description follows, and an empty string stands for an absent file. Taking a record fills a map
 * by relative name, and comparing two records needs nothing but those maps, so the sandbox may
 * have changed or gone by then.
 */
#include "suite/judged_files.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "fixtures/home.hpp"
#include "platform/path_text.hpp"
#include "testkit/files.hpp"

namespace suite {
namespace {

namespace fs = std::filesystem;

// Told apart from any bytes a file can hold by their first byte.
constexpr char BYTES = 'b', OTHER = 'o';

// The perch folder's files that some check reads.
constexpr std::string_view PERCH_FILES[] = {"spool.db", "spool.db-wal", "spool.db-journal", ".more-done"};

// The prefix keeps an empty file apart from a missing one: the first gives "b", the second "". A
// file holding the text of a description still differs from that description, as "b..." against
// "o...".
std::string state_of(const fs::path& path) {
  const testkit::FileRead read = testkit::read_regular_file(path, testkit::READ_BOUND, testkit::Links::not_followed);
  if (read.bytes) return BYTES + *read.bytes;
  if (read.check.absent) return {};
  return OTHER + read.check.found;
}

// What stands at `path` when it is no plain folder: a link and its target, or its type.
std::string entry_state(const fs::path& path, fs::file_status status) {
  std::error_code error;
  if (fs::is_symlink(status)) return fmt::format("{}link to {}", OTHER, platform::path_text(fs::read_symlink(path, error)));
  return fmt::format("{}entry of type {}", OTHER, static_cast<int>(status.type()));
}

}  // namespace

JudgedFiles JudgedFiles::take(const fs::path& sandbox_root) {
  JudgedFiles taken;
  const fs::path sentinel = fixtures::sentinel_path(sandbox_root);
  taken.states_[platform::path_text(sentinel.filename())] = state_of(sentinel);
  const fs::path veskery = fixtures::veskery_dir(sandbox_root);
  const std::string veskery_name = platform::path_text(veskery.filename());
  std::error_code error;
  const fs::file_status veskery_status = fs::symlink_status(veskery, error);
  if (!fs::exists(veskery_status)) return taken;
  if (!fs::is_directory(veskery_status)) {
    taken.states_[veskery_name] = entry_state(veskery, veskery_status);
    return taken;
  }
  fs::directory_iterator entries(veskery, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    const std::string perch = veskery_name + "/" + platform::path_text(entry.path().filename());
    const fs::file_status status = entry.symlink_status(error);
    // A link to a folder is recorded as a link and not entered, so a perch swapped for a link
    // shows up as a change under the perch's own name.
    if (!fs::is_directory(status) || fs::is_symlink(status)) {
      // A plain file directly in veskery is no perch and nothing judged.
      if (!fs::is_regular_file(status)) taken.states_[perch] = entry_state(entry.path(), status);
      continue;
    }
    for (std::string_view name : PERCH_FILES) {
      // Absent files get an entry too, with an empty state, which compares equal to having no
      // entry at all.
      taken.states_[perch + "/" + std::string(name)] = state_of(entry.path() / name);
    }
  }
  // Perches read before the failure keep their entries; the failure itself goes under the
  // registry's name, so it differs from a listing that succeeded.
  if (error) taken.states_[veskery_name] = fmt::format("{}cannot be listed: {}", OTHER, error.message());
  return taken;
}

std::vector<std::string> JudgedFiles::changed_in(const JudgedFiles& later) const {
  // Names from both sides are joined so that files that appeared and files that went are both
  // seen; the set also makes the result sorted and free of duplicates.
  std::set<std::string> names;
  for (const auto& [name, state] : states_) names.insert(name);
  for (const auto& [name, state] : later.states_) names.insert(name);
  std::vector<std::string> changed;
  for (const std::string& name : names) {
    const auto before = states_.find(name);
    const auto after = later.states_.find(name);
    // A name missing on one side counts as the empty state. A spool.db going from "bx" to no entry
    // is reported, while a perch folder that vanished without having held a judged file is not.
    const std::string& was = before != states_.end() ? before->second : std::string();
    const std::string& is = after != later.states_.end() ? after->second : std::string();
    if (was != is) changed.push_back(name);
  }
  return changed;
}

}  // namespace suite
