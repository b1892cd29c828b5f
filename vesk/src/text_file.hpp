#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>

namespace vesk {

// The whole content of a small file, or why it could not be had.
struct FileText {
  std::optional<std::string> text;
  std::string problem;  // set when text is empty: absent, unreadable or too large
};

// Everything up to the end of `in`, but never more than max_bytes + 1 bytes, so
// an oversized input shows as such without swallowing an endless stream. Grows
// in small steps: a hook input of a few hundred bytes must not cost a
// megabyte of fresh pages. Nothing when the stream fails.
std::optional<std::string> read_bounded(std::istream& in, std::size_t max_bytes);

// Files above max_bytes are refused rather than read: none of ours is that big.
FileText read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vesk
