/*
 * Reads /proc to tell which processes exist, how they are related and which PID namespace they run
 * in. process_table and entry_of read stat files and share parse_stat; children_of reads the
 * children files of a process's threads instead, and child_pid_in_proc falls back from it to the
 * whole table. Processes may end during a scan, so one that vanishes is skipped and the scan goes
 * on. Nothing is kept between calls, so two calls may see different processes.
 */
#include "platform/process_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/list_dir.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// strtol cannot see where the view ends, so the memory behind `line` must stop it: entry_of and
// process_table leave the last byte of their buffers zero for this. On false, `entry` may already
// be partly filled.
bool parse_stat(std::string_view line, ProcessEntry& entry) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return false;
  // Drops everything through the ") " that ends the name: "42 (a) b) S 1 42 40" leaves "S 1 42
  // 40", so state 'S', parent 1, group 42, session 40.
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
    // One children file that opens is enough for a list, even an empty one; if none opens, the
    // result stays nothing.
    if (!found) found.emplace();
    for (long child; file >> child;) found->push_back(static_cast<process_id>(child));
  }
  return found;
}

std::uint64_t own_pid_namespace() noexcept {
  struct stat status {};
  return ::stat("/proc/self/ns/pid", &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
}

std::string process_name(process_id pid) {
  const std::uint64_t pid_namespace = own_pid_namespace();
  return pid_namespace != 0 ? std::to_string(pid) + "@" + std::to_string(pid_namespace) : std::to_string(pid);
}

// Reads back what process_name writes: "812@77" gives pid 812 in namespace 77, and "812" gives pid
// 812 with namespace 0. "@77", "812@" and "812x" are refused, as is a zero on either side of the
// '@'.
std::optional<ProcessName> parse_process_name(std::string_view name) {
  ProcessName parsed;
  const auto at = name.find('@');
  const std::string pid(name.substr(0, at));
  char* end = nullptr;
  const long long number = std::strtoll(pid.c_str(), &end, 10);
  if (pid.empty() || *end != '\0' || number <= 0) return std::nullopt;
  parsed.pid = static_cast<process_id>(number);
  if (at == std::string_view::npos) return parsed;
  const std::string inode(name.substr(at + 1));
  const unsigned long long value = std::strtoull(inode.c_str(), &end, 10);
  if (inode.empty() || *end != '\0' || value == 0) return std::nullopt;
  parsed.pid_namespace = value;
  return parsed;
}

std::optional<bool> pid_namespace_in_use(std::uint64_t inode) {
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  const DirListing listing = list_dir(proc.get());
  if (!listing.opened) return std::nullopt;
  for (const DirEntry& entry : listing.entries) {
    const std::string& name = entry.name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat link {};
    // With flags 0 the link is followed, so st_ino is the inode of the namespace itself, the same
    // number own_pid_namespace returns.
    if (::fstatat(proc.get(), (name + "/ns/pid").c_str(), &link, 0) == 0) {
      if (static_cast<std::uint64_t>(link.st_ino) == inode) return true;
      continue;
    }
    if (errno == ENOENT || errno == ESRCH) continue;  // ended meanwhile
    // The user that made a user namespace may inspect every process in it
    // (it holds all capabilities there): one we may not is in none of ours.
    if (errno == EACCES || errno == EPERM) continue;
    // After any other error this process might still be in the namespace, so a plain false would
    // claim too much.
    return std::nullopt;
  }
  return false;
}

// Translates `child`, its number in its own innermost PID namespace, to the number /proc lists it
// under. With "NSpid: 4120 7" a wanted 7 returns 4120. Only direct children of `parent` are looked
// at; 0 means none matched.
process_id child_pid_in_proc(process_id parent, process_id child) {
  std::vector<process_id> candidates = children_of(parent).value_or(std::vector<process_id>{});
  // An empty list is treated like a missing one: both lead to the slower search of the whole table
  // by parent.
  if (candidates.empty()) {
    for (const auto& [pid, entry] : process_table().value_or(std::map<process_id, ProcessEntry>{})) {
      if (entry.parent == parent) candidates.push_back(pid);
    }
  }
  const std::string wanted = std::to_string(child);
  for (const process_id pid : candidates) {
    // "NSpid: <as /proc names it> ... <in its own namespace>"
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream ids(line.substr(6));
      std::string id, last;
      while (ids >> id) last = id;
      if (last == wanted) return pid;
    }
  }
  return 0;
}

std::optional<ProcessEntry> entry_of(process_id pid) noexcept {
  // read(), not a stream: a read of a process that has just ended fails with
  // ESRCH, which a stream buffer throws.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return std::nullopt;
  std::array<char, 1024> buffer{};
  const ssize_t n = ::read(stat.get(), buffer.data(), buffer.size() - 1);
  ProcessEntry entry{};
  if (n <= 0 || !parse_stat(std::string_view(buffer.data(), static_cast<std::size_t>(n)), entry)) return std::nullopt;
  return entry;
}

char state_of(process_id pid) {
  const auto entry = entry_of(pid);
  return entry ? entry->state : '\0';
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
    // A name such as "self" stops strtol before its end, which leaves only the numbered process
    // folders.
    if (entry.name.empty() || *end != '\0' || pid <= 0) continue;
    const UniqueFd stat(::openat(proc.get(), (entry.name + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat) continue;  // gone meanwhile
    const ssize_t n = ::read(stat.get(), buffer.data(), buffer.size() - 1);
    ProcessEntry process{};
    // A process that ended between the open and the read is left out, and the rest of the table
    // still stands.
    if (n > 0 && parse_stat(std::string_view(buffer.data(), static_cast<std::size_t>(n)), process)) {
      table.emplace(static_cast<process_id>(pid), process);
    }
  }
  return table;
}

}  // namespace platform
