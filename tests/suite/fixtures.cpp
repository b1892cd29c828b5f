#include "suite/fixtures.hpp"

#include <string>
#include <vector>

#include "fixtures/spool.hpp"
#include "platform/process_alive.hpp"
#include "suite/files.hpp"
#include "suite/text.hpp"
#include "suite/vesk_run.hpp"

namespace suite {
namespace {

// Where the bytes of a perch record name this process, for a reproducer to
// name a live process of its own instead.
std::vector<ByteSpan> own_pid_spans(std::string_view bytes) {
  const std::string pid_text = std::to_string(platform::own_process_id());
  std::vector<ByteSpan> spans;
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

}  // namespace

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
  fixtures::register_perch(root, perch, write_seeded);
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
  const auto rows = fixtures::count_version_change_rows(fixtures::perch_spool(perch_folder), [&](std::string text) {
    unreadable = true;
    trace_spool_finding(std::move(text));
  });
  // A spool that is there but cannot be read must not pass for an empty one.
  return unreadable ? UNREADABLE_SPOOL : rows;
}

}  // namespace suite
