#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The last-seen-version sentinel in a sandbox root.
namespace suite {

std::filesystem::path sentinel_path(const std::filesystem::path& root);
std::optional<std::string> read_sentinel(const std::filesystem::path& root);
// {"version":"<version>"} compactly, the version inserted verbatim.
void write_sentinel(const std::filesystem::path& root, std::string_view version);
void write_sentinel_raw(const std::filesystem::path& root, std::string_view text);

}  // namespace suite
