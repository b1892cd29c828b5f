/*
 * Seeds a scenario's changelog and perch records, finds the perch folders in a sandbox and reads
 * the spools vesk leaves in them. Seeding hands one callback to the shared fixtures, so their
 * bytes pass through write_file_exact with the spans of our pid marked. Reading goes the other
 * way: the shared readers report a finding through a callback, which sends it to the trace. A
 * check over the perches found on disk calls perch_folders first, then counts rows folder by
 * folder.
 */
#include "suite/fixtures.hpp"

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fixtures/spool.hpp"
#include "platform/process_alive.hpp"
#include "platform/resolve_beneath.hpp"
#include "suite/files.hpp"
#include "suite/text.hpp"
#include "suite/vesk_run.hpp"
#include "testkit/process_tree.hpp"
#include "testkit/files.hpp"

namespace suite {
namespace {

// Where the bytes of a perch record name this process, for a reproducer to
// name a live process of its own instead.
std::vector<ByteSpan> own_pid_spans(std::string_view bytes) {
  // The search uses the same pid that register_perch_record fills in, so the two must keep using
  // one function.
  const std::string pid_text = std::to_string(suite_pid_as_vesk_sees_it());
  std::vector<ByteSpan> spans;
  // The opening quote keeps "pid": from matching inside "parent_pid":. A span covers the digits
  // alone: with "pid": found at offset 10, its six characters are skipped and the span starts at
  // 16.
  for (std::string_view member : {R"("pid":)", R"("parent_pid":)"}) {
    const auto at = bytes.find(std::string(member) + pid_text);
    if (at != std::string_view::npos) spans.push_back({at + member.size(), pid_text.size()});
  }
  return spans;
}

void write_seeded(const std::filesystem::path& path, std::string_view bytes) {
  write_file_exact(path, bytes, own_pid_spans(bytes));
}

// The spool's findings name its path as text.
void trace_spool_finding(std::string text) { trace_finding(decode_lossy_utf8(text)); }

// "it <cannot>: <the system's words> (errno N)".
std::string cannot(std::string_view what, int error) {
  return fmt::format("it {}: {} (errno {})", what, std::generic_category().message(error), error);
}

// Why a link could not be followed, by resolve_beneath's errno.
std::string unfollowed(int error) {
  switch (error) {
    case EXDEV:
      return "it is a link that leads out of the sandbox";
    case ENOTSUP:
      return "it is a link, which the suite does not follow on this system";
    default:
      return cannot("cannot be resolved within the sandbox", error);
  }
}

}  // namespace

std::int64_t suite_pid_as_vesk_sees_it() {
#ifdef _WIN32
  return platform::own_process_id();
#else
  return testkit::pid_children_see_us_by();
#endif
}

PerchFolders perch_folders(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // An early return hands back what is known so far. Callers must look at unseen as well, since an
  // empty folders list alone does not prove that there is no perch.
  PerchFolders found;
  const fs::path registry_entry = veskery_dir(root);
  std::error_code error;
  const fs::file_status status = fs::symlink_status(registry_entry, error);
  // The type is tested before the error because a missing path may set the error too, and a
  // missing registry is an ordinary empty result.
  if (status.type() == fs::file_type::not_found) return found;  // no perch at all
  if (error) {
    found.unseen.push_back({registry_entry, cannot("cannot be looked at", error.value())});
    return found;
  }
  const auto beneath = [&](const fs::path& entry) {
    return platform::resolve_beneath(root, entry.lexically_relative(root));
  };
  const platform::BeneathRoot registry = beneath(registry_entry);
  if (!registry.path) {
    found.unseen.push_back({registry_entry, unfollowed(registry.error)});
    return found;
  }
  fs::directory_iterator it(*registry.path, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::path entry = it->path();
    // The registry path is already resolved here, so a plain entry below it needs no resolving; a
    // link is resolved afresh from the sandbox root.
    const platform::BeneathRoot perch = testkit::is_link(entry) ? beneath(entry) : platform::BeneathRoot{entry, 0};
    std::error_code kind_error;
    if (!perch.path) {
      found.unseen.push_back({entry, unfollowed(perch.error)});
    } else if (fs::is_directory(fs::symlink_status(*perch.path, kind_error))) {
      found.folders.push_back(*perch.path);
    }
  }
  // A registry that is no folder holds no perch; one that cannot be listed
  // to its end may.
  if (error && error != std::errc::not_a_directory) {
    found.unseen.push_back({*registry.path, cannot("cannot be listed", error.value())});
  }
  return found;
}

void write_changelog(const std::filesystem::path& root) {
  fixtures::write_changelog(root, SIX_ENTRY_CHANGELOG, write_seeded);
}

void register_perch(const std::filesystem::path& root, std::string_view perch_id) {
  register_perch_record(root, fixtures::own_perch(std::string(perch_id)));
}

void register_live_and_psyche_perches(const std::filesystem::path& root, std::string_view live_id) {
  register_perch_record(root, fixtures::live_perch(std::string(live_id)));
  register_perch_record(root, fixtures::psyche_perch(live_id));
}

void register_perch_record(const std::filesystem::path& root, const fixtures::Perch& perch) {
  fixtures::Perch named = perch;
  // Fills in the pid on a copy, and only when the record has none, so a scenario can name another
  // process by setting the pid itself.
  if (!named.pid) named.pid = suite_pid_as_vesk_sees_it();
  fixtures::register_perch(root, named, write_seeded);
}

std::optional<std::string> latest_version_change_body(const std::filesystem::path& root,
                                                      std::string_view perch_id) {
  auto body = fixtures::latest_version_change_body(spool_db_path(root, perch_id), trace_spool_finding);
  if (!body || !is_valid_utf8(*body)) return std::nullopt;
  return body;
}

std::int64_t count_version_change_rows(const std::filesystem::path& root, std::string_view perch_id) {
  return count_version_change_rows_in(perch_dir(root, perch_id));
}

std::int64_t count_version_change_rows_in(const std::filesystem::path& perch_folder) {
  bool unreadable = false;
  // The callback runs only when there is something to report, so a missing spool keeps its count
  // of 0 while an unreadable one turns into -1.
  const auto rows = fixtures::count_version_change_rows(fixtures::perch_spool(perch_folder), [&](std::string text) {
    unreadable = true;
    trace_spool_finding(std::move(text));
  });
  // A spool that is there but cannot be read must not pass for an empty one.
  return unreadable ? UNREADABLE_SPOOL : rows;
}

}  // namespace suite
