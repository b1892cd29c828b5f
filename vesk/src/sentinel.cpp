/*
 * Reads, classifies and rewrites a small JSON record that holds one version string. A read goes
 * from the folder's descriptor through a size-capped file read to the text parser, which reports
 * bad content as a state instead of throwing. A rewrite has two steps, preparing the file and
 * committing it, so a caller can do other work in between; write_sentinel runs both at once.
 */
#include "sentinel.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_at.hpp"
#include "pending_notice.hpp"
#include "semver.hpp"
#include "text_file.hpp"

namespace vesk {

namespace {

constexpr const char* sentinel_file_name = "last-seen-version.json";

}  // namespace

std::filesystem::path sentinel_path(const std::filesystem::path& home) { return home / sentinel_file_name; }

std::filesystem::path sentinel_lock_path(const std::filesystem::path& home) {
  return home / sentinel_lock_name;
}

// The limit is 65536 - 14 = 65522 bytes: a version of exactly that size passes and fills the
// sentinel to its last byte, one more is refused.
std::string version_too_long(std::string_view version) {
  if (version.size() <= max_version_bytes) return {};
  return fmt::format("'{}...' is too long: the sentinel holds at most {} bytes", version.substr(0, 32),
                     max_sentinel_bytes);
}

SentinelState parse_sentinel(const std::string& text) {
  using Kind = SentinelState::Kind;
  if (text.size() > max_sentinel_bytes) {
    return {Kind::malformed, {}, fmt::format("larger than {} bytes", max_sentinel_bytes), {}};
  }
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before the object check to get its own message.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return {Kind::malformed, {}, "not JSON", {}};
  if (!json.is_object()) return {Kind::malformed, {}, "not a JSON object", {}};
  auto it = json.find("version");
  if (it == json.end() || !it->is_string()) {
    return {Kind::malformed, {}, "no string member \"version\"", {}};
  }
  auto version = it->get<std::string>();
  if (!is_semver(version)) return {Kind::malformed, {}, "\"version\" is not a semantic version", {}};
  return {Kind::valid, version, {}, {}};
}

SentinelState read_sentinel(int home_fd, const std::filesystem::path& home) {
  using Kind = SentinelState::Kind;
  FileText text = read_text_file_at(home_fd, sentinel_file_name, sentinel_path(home), max_sentinel_bytes);
  if (text.absent) return {Kind::absent, {}, {}, {}};
  // Tested before the missing text, so that an oversized file counts as malformed rather than
  // unreadable.
  if (text.too_large) return {Kind::malformed, {}, fmt::format("larger than {} bytes", max_sentinel_bytes), {}};
  if (!text.text) return {Kind::unreadable, {}, std::move(text.problem), {}};
  SentinelState state = parse_sentinel(*text.text);
  // Set for malformed text too; the early returns above leave it empty.
  state.identity = std::move(text.identity);
  return state;
}

SentinelState read_sentinel(const std::filesystem::path& home) {
  const Opened dir = open_dir(home);
  if (!dir.fd) {
    if (dir.absent()) return {SentinelState::Kind::absent, {}, {}, {}};
    return {SentinelState::Kind::unreadable, {}, dir.problem, {}};
  }
  return read_sentinel(dir.fd.get(), home);
}

void remove_stale_sentinel_temp_files(int home_fd) {
  remove_stale_temp_files(home_fd, sentinel_file_name);
  remove_stale_temp_files(home_fd, pending_notice_name);
}

std::string sentinel_text(const std::string& version) {
  return nlohmann::ordered_json{{"version", version}}.dump();
}

PreparedFile prepare_sentinel(int home_fd, const std::filesystem::path& home, const std::string& version) {
  return PreparedFile(home_fd, sentinel_file_name, sentinel_path(home), sentinel_text(version));
}

void write_sentinel(const std::filesystem::path& home, const std::string& version) {
  std::filesystem::create_directories(home);
  // Opened after the folder is created, and kept open until the commit below has finished.
  const Opened dir = open_dir(home);
  if (!dir.fd) throw FileError(dir);
  prepare_sentinel(dir.fd.get(), home, version).commit();
}

}  // namespace vesk
