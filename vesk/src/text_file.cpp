#include "text_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include <fmt/format.h>

namespace vesk {

FileText read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))};
  std::string text(max_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return {std::nullopt, fmt::format("cannot read {}", path.string())};
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_bytes) {
    return {std::nullopt, fmt::format("{} is larger than {} bytes", path.string(), max_bytes)};
  }
  return {std::move(text), {}};
}

}  // namespace vesk
