#pragma once

#include <filesystem>
#include <string_view>

namespace vesk {

// Replaces `path` with `content` so that a reader (or a crash) sees either the
// old file or the new one, never a torn mix: temp file in the same folder,
// fsync, rename. Throws std::system_error naming the path on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace vesk
