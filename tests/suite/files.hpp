#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace suite {

// Create-or-truncate with exactly these bytes, formed in memory first and
// written in one go. Throws std::system_error naming the path.
void write_file_exact(const std::filesystem::path& path, std::string_view bytes);

// The whole file when it exists, is readable and is valid UTF-8; nothing otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace suite
