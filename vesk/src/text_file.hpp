#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

// The whole content of a small file, or why it could not be had.
struct FileText {
  std::optional<std::string> text;
  std::string problem;  // set when text is empty: absent, unreadable or too large
};

// Files above max_bytes are refused rather than read: none of ours is that big.
FileText read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vesk
