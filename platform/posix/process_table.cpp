#include "platform/process_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/list_dir.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

bool parse_stat(std::string_view line, ProcessEntry& entry) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return false;
  line.remove_prefix(close + 2);
  entry.state = line.front();
  const char* cursor = line.data() + 1;
  char* end = nullptr;
  entry.parent = static_cast<process_id>(std::strtol(cursor, &end, 10));
  if (end == cursor) return false;
  cursor = end;
  entry.group = static_cast<process_id>(std::strtol(cursor, &end, 10));
  if (end == cursor) return false;
  cursor = end;
  entry.session = static_cast<process_id>(std::strtol(cursor, &end, 10));
  return end != cursor;
}

std::optional<std::vector<process_id>> children_of(process_id pid) {
  std::error_code error;
  std::optional<std::vector<process_id>> found;
  // Never throws: a process that ends meanwhile takes its folder with it.
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  for (; !error && tasks != std::filesystem::directory_iterator(); tasks.increment(error)) {
    std::ifstream file(tasks->path() / "children");
    if (!file) continue;
    if (!found) found.emplace();
    for (long child; file >> child;) found->push_back(static_cast<process_id>(child));
  }
  return found;
}

char state_of(process_id pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string line{std::istreambuf_iterator<char>(file), {}};
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '\0' : line[close + 2];
}

std::optional<std::map<process_id, ProcessEntry>> process_table() {
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  const DirListing listing = list_dir(proc.get());
  if (!listing.opened) return std::nullopt;
  std::map<process_id, ProcessEntry> table;
  std::array<char, 1024> buffer{};
  for (const DirEntry& entry : listing.entries) {
    char* end = nullptr;
    const long pid = std::strtol(entry.name.c_str(), &end, 10);
    if (entry.name.empty() || *end != '\0' || pid <= 0) continue;
    const UniqueFd stat(::openat(proc.get(), (entry.name + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat) continue;  // gone meanwhile
    const ssize_t n = ::read(stat.get(), buffer.data(), buffer.size() - 1);
    ProcessEntry process{};
    if (n > 0 && parse_stat(std::string_view(buffer.data(), static_cast<std::size_t>(n)), process)) {
      table.emplace(static_cast<process_id>(pid), process);
    }
  }
  return table;
}

}  // namespace platform
