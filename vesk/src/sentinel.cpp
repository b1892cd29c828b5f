#include "sentinel.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "atomic_file.hpp"
#include "semver.hpp"
#include "text_file.hpp"

namespace vesk {

std::filesystem::path sentinel_path(const std::filesystem::path& home) {
  return home / "last-seen-version.json";
}

std::filesystem::path sentinel_lock_path(const std::filesystem::path& home) {
  return home / ".last-seen-version.lock";
}

SentinelState parse_sentinel(const std::string& text) {
  using Kind = SentinelState::Kind;
  if (text.size() > max_sentinel_bytes) {
    return {Kind::malformed, {}, fmt::format("larger than {} bytes", max_sentinel_bytes)};
  }
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return {Kind::malformed, {}, "not JSON"};
  if (!json.is_object()) return {Kind::malformed, {}, "not a JSON object"};
  auto it = json.find("version");
  if (it == json.end() || !it->is_string()) {
    return {Kind::malformed, {}, "no string member \"version\""};
  }
  auto version = it->get<std::string>();
  if (!is_semver(version)) return {Kind::malformed, {}, "\"version\" is not a semantic version"};
  return {Kind::valid, version, {}};
}

SentinelState read_sentinel(const std::filesystem::path& home) {
  using Kind = SentinelState::Kind;
  const auto path = sentinel_path(home);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {Kind::absent, {}, {}};
    return {Kind::unreadable, {}, fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))};
  }
  std::optional<std::string> text = read_bounded(in, max_sentinel_bytes);
  if (!text) return {Kind::unreadable, {}, fmt::format("cannot read {}", path.string())};
  return parse_sentinel(*text);
}

void write_sentinel(const std::filesystem::path& home, const std::string& version) {
  std::filesystem::create_directories(home);
  nlohmann::ordered_json json{{"version", version}};
  write_file_atomically(sentinel_path(home), json.dump());
}

}  // namespace vesk
