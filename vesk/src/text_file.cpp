#include "text_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include <fmt/format.h>

namespace vesk {

std::optional<std::string> read_bounded(std::istream& in, std::size_t max_bytes) {
  std::string text;
  char chunk[4096];
  while (text.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof chunk, max_bytes + 1 - text.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    if (in.bad()) return std::nullopt;
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  return text;
}

FileText read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))};
  std::optional<std::string> text = read_bounded(in, max_bytes);
  if (!text) return {std::nullopt, fmt::format("cannot read {}", path.string())};
  if (text->size() > max_bytes) {
    return {std::nullopt, fmt::format("{} is larger than {} bytes", path.string(), max_bytes)};
  }
  return {std::move(text), {}};
}

}  // namespace vesk
