/*
 * Finds the live perch that belongs to a session by looking through the folders of veskery.
 * perch_candidates lists them; resolve_perch then checks them in name order for the ready marker,
 * a usable record, the matching session and a running process, and stops at the first that passes.
 * Perch folders and their files are opened relative to descriptors already held, and the found
 * Perch carries two of these on. Unusable folders are skipped with a note, so one broken perch
 * does not hide another.
 */
#include "perch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_at.hpp"
#include "hook_note.hpp"
#include "platform/process_alive.hpp"
#include "text_file.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

inline constexpr std::size_t max_perch_info_bytes = 64 * 1024;

// A non-empty problem is what marks a record as bad; the pid of 0 is never a valid one.
PerchRecord bad_record(std::string problem) { return {{}, {}, 0, std::move(problem)}; }

// 1997 as "1,997".
std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so earlier positions stay valid after an insert: "1234567" gets commas
  // at 4 and then 1, giving "1,234,567". The signed index matters, as a short number such as "12"
  // starts at -1 and skips the loop.
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// The perches skipped in one resolution: the first few each get their line,
// the rest one line in sum, so a registry full of broken folders cannot flood
// the host at every stop.
class SkippedPerches {
 public:
  explicit SkippedPerches(std::ostream& err) : err_(err) {}
  SkippedPerches(const SkippedPerches&) = delete;
  SkippedPerches& operator=(const SkippedPerches&) = delete;

  template <typename... Args>
  void add(std::string_view id, fmt::format_string<Args...> why, Args&&... args) {
    // Counting goes on past the limit for sum_up: five skipped perches give three lines and then
    // "2 more unusable perch folders".
    if (++count_ > shown_) return;  // not even formatted
    hook_note(err_, fmt::format("skipped perch {}: {}", id, fmt::format(why, std::forward<Args>(args)...)));
  }
  void sum_up() {
    if (count_ > shown_) hook_note(err_, fmt::format("{} more unusable perch folders", with_thousands(count_ - shown_)));
    // Starting again from zero keeps a second call from repeating the sum.
    count_ = 0;
  }

 private:
  static constexpr std::size_t shown_ = 3;
  std::ostream& err_;
  std::size_t count_ = 0;
};

struct Listing {
  // Empty when veskery could not be opened. perch_names is empty then too, so the loop in
  // resolve_perch does not touch it.
  UniqueFd dir;
  std::vector<std::string> perch_names;  // folders, sorted
};

Listing perch_candidates(int home_fd, const fs::path& veskery, SkippedPerches& skipped, std::ostream& err) {
  Listing listing;
  Opened dir = open_dir_at(home_fd, "veskery", veskery);
  if (!dir.fd) {
    // No registry yet is the ordinary state of a fresh install.
    if (!dir.absent()) hook_note(err, fmt::format("cannot list {}: {}", path_text(veskery), dir.problem));
    return listing;
  }
  listing.dir = std::move(dir.fd);
  const DirListing entries = list_dir(listing.dir.get());
  if (!entries.opened) {
    hook_note(err, fmt::format("cannot list {}: {}", path_text(veskery), std::strerror(entries.error)));
    return listing;
  }
  for (const DirEntry& entry : entries.entries) {
    if (entry.type == EntryKind::link) {
      // A perch is a directory vesk made; a link could point our writes anywhere.
      skipped.add(entry.name, "a symbolic link, not a directory");
    } else if (entry.type == EntryKind::folder) {
      listing.perch_names.push_back(entry.name);
    }
  }
  // Names read before the error are kept, so a perch among them can still be found.
  if (entries.error != 0) {
    hook_note(err, fmt::format("listing {} stopped early: {}", path_text(veskery), std::strerror(entries.error)));
  }
  // Directory order is not fixed; sorting makes the same perch win each time if two records name
  // the same session.
  std::sort(listing.perch_names.begin(), listing.perch_names.end());
  return listing;
}

}  // namespace

fs::path veskery_dir(const fs::path& home) { return home / "veskery"; }

PerchRecord parse_perch_record(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return bad_record("not JSON");
  if (!json.is_object()) return bad_record("not a JSON object");

  PerchRecord record;
  for (auto [key, target] : {std::pair{"mode", &record.mode}, {"session_id", &record.session_id}}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) {
      return bad_record(fmt::format("no string member \"{}\"", key));
    }
    *target = it->get<std::string>();
  }
  auto pid = json.find("pid");
  // pid 0 or a negative one would make kill() signal a whole process group.
  if (pid == json.end() || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0 ||
      pid->get<std::int64_t>() > std::numeric_limits<platform::process_id>::max()) {
    return bad_record("member \"pid\" is not a process id");
  }
  // The range check above makes this cast lossless. With a 32-bit process_id, 4294967297 would
  // otherwise be cut to 1, a different process.
  record.pid = static_cast<platform::process_id>(pid->get<std::int64_t>());
  return record;
}

bool process_is_alive(platform::process_id pid) { return platform::process_alive(pid); }

std::optional<Perch> resolve_perch(int home_fd, const fs::path& home, std::string_view session_id,
                                   std::ostream& err) {
  const fs::path veskery = veskery_dir(home);
  SkippedPerches skipped(err);
  Listing listing = perch_candidates(home_fd, veskery, skipped, err);
  std::optional<Perch> found;
  for (const std::string& id : listing.perch_names) {
    const fs::path shown = veskery / id;
    // Opened without following: a folder swapped for a link since the listing is refused.
    Opened dir = open_dir_at(listing.dir.get(), id.c_str(), shown, /*path_only=*/true);
    if (!dir.fd) {
      skipped.add(id, "{}", dir.problem);
      continue;
    }
    // A perch still starting up has no marker yet and is not ours to judge.
    const EntryAt ready = entry_at(dir.fd.get(), ready_marker.data());
    if (ready.error != 0) {
      // A missing marker passes without a note; other errors are worth a line.
      if (ready.error != ENOENT) {
        skipped.add(id, "cannot look for {}: {}", ready_marker, std::strerror(ready.error));
      }
      continue;
    }
    if (ready.kind != EntryKind::file) {
      skipped.add(id, "its {} is no regular file", ready_marker);
      continue;
    }

    FileText info =
        read_text_file_at(dir.fd.get(), perch_info_file.data(), shown / perch_info_file, max_perch_info_bytes);
    if (!info.text) {
      skipped.add(id, "{}", info.problem);
      continue;
    }
    PerchRecord record = parse_perch_record(*info.text);
    if (!record.problem.empty()) {
      skipped.add(id, "{} is unusable: {}", perch_info_file, record.problem);
      continue;
    }
    // Another session's perch is ordinary and gets no note. Testing this before the process keeps
    // dead perches of other sessions quiet as well.
    if (record.session_id != session_id) continue;
    // A dead match does not end the search, since a later folder may hold a live perch for the
    // same session.
    if (!process_is_alive(record.pid)) {
      skipped.add(id, "its process {} is not running", record.pid);
      continue;
    }
    // The listing ends with this call, so the perch needs a descriptor of its own for veskery.
    // Failing to get one throws instead of skipping, as the fault does not lie with this perch
    // folder.
    UniqueFd registry = listing.dir.duplicate();
    if (!registry) throw std::system_error(errno, std::generic_category(), "cannot keep veskery open");
    // The descriptor moved in here is the one the marker and record were read through, so later
    // work through it reaches that same folder even if its name has since been given to another.
    found = Perch{id, shown, std::move(record.mode), std::move(record.session_id), record.pid, std::move(dir.fd),
                  std::move(registry)};
    break;
  }
  // Reached with or without a match, so the skipped folders are summed up either way.
  skipped.sum_up();
  return found;
}

// For callers that do not hold home open. An absent home gives no perch and no note; home_dir
// stays open until the inner call has returned.
std::optional<Perch> resolve_perch(const fs::path& home, std::string_view session_id, std::ostream& err) {
  const Opened home_dir = open_dir(home);
  if (!home_dir.fd) {
    if (!home_dir.absent()) hook_note(err, home_dir.problem);
    return std::nullopt;
  }
  return resolve_perch(home_dir.fd.get(), home, session_id, err);
}

}  // namespace vesk
