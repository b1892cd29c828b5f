#include "testkit/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/list_dir.hpp"
#include "platform/orphans.hpp"
#include "testkit/unique_fd.hpp"

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex running_mutex;
std::set<pid_t> running;  // guarded by running_mutex

struct ProcessEntry {
  pid_t parent;
  pid_t group;
  char state;
};

// One line of /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."; comm may hold
// blanks and parentheses, so the fields start after the last ')'.
bool parse_stat(std::string_view line, ProcessEntry& entry) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return false;
  line.remove_prefix(close + 2);
  entry.state = line.front();
  const char* cursor = line.data() + 1;
  char* end = nullptr;
  entry.parent = static_cast<pid_t>(std::strtol(cursor, &end, 10));
  if (end == cursor) return false;
  cursor = end;
  entry.group = static_cast<pid_t>(std::strtol(cursor, &end, 10));
  return end != cursor;
}

// Every process the system lists, or nothing where there is no /proc.
std::optional<std::map<pid_t, ProcessEntry>> process_table() {
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  const platform::DirListing listing = platform::list_dir(proc.get());
  if (!listing.opened) return std::nullopt;
  std::map<pid_t, ProcessEntry> table;
  std::array<char, 1024> buffer{};
  for (const platform::DirEntry& entry : listing.entries) {
    char* end = nullptr;
    const long pid = std::strtol(entry.name.c_str(), &end, 10);
    if (entry.name.empty() || *end != '\0' || pid <= 0) continue;
    const UniqueFd stat(::openat(proc.get(), (entry.name + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat) continue;  // gone meanwhile
    const ssize_t n = ::read(stat.get(), buffer.data(), buffer.size() - 1);
    ProcessEntry process{};
    if (n > 0 && parse_stat(std::string_view(buffer.data(), static_cast<std::size_t>(n)), process)) {
      table.emplace(static_cast<pid_t>(pid), process);
    }
  }
  return table;
}

// With running_mutex held: the live leftovers of `group`. Zombies among our
// own children are reaped on the way; other zombies die with their parents.
std::vector<pid_t> find_leftovers(pid_t group) {
  const pid_t self = ::getpid();
  const auto table = process_table();
  if (!table) {
    // No process table: the group is all we can name.
    if (::kill(-group, 0) == 0) return {-group};
    return {};
  }
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, entry] : *table) children.emplace(entry.parent, pid);

  std::set<pid_t> found;
  std::vector<pid_t> pending;
  for (auto [it, end] = children.equal_range(self); it != end; ++it) {
    if (!running.contains(it->second)) pending.push_back(it->second);
  }
  for (const auto& [pid, entry] : *table) {
    if (entry.group == group && pid != self && !running.contains(pid)) pending.push_back(pid);
  }
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!found.insert(pid).second) continue;
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) pending.push_back(it->second);
  }

  std::vector<pid_t> alive;
  for (const pid_t pid : found) {
    const ProcessEntry& entry = table->at(pid);
    if (entry.state != 'Z') {
      alive.push_back(pid);
    } else if (entry.parent == self) {
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }
  return alive;
}

// Cheap before the process table is read (which costs a file per process):
// with no child of ours at all, an orphan re-parented to us is impossible, and
// the group is asked directly.
bool nothing_left(pid_t group) {
  const std::lock_guard lock(running_mutex);
  if (!running.empty()) return false;
  siginfo_t info{};
  const bool no_children = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  return no_children && ::kill(-group, 0) != 0 && errno == ESRCH;
}

void send(pid_t target, int signal) {
  ::kill(target, signal);
  if (signal == SIGTERM) ::kill(target, SIGCONT);
}

}  // namespace

bool become_subreaper() noexcept { return platform::adopt_orphans(); }

bool leftover_gone(pid_t pid) noexcept {
  const auto until = Clock::now() + (become_subreaper() ? std::chrono::seconds(0) : std::chrono::seconds(5));
  while (::kill(pid, 0) == 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return errno == ESRCH;
}

std::unique_lock<std::mutex> lock_running_children() { return std::unique_lock<std::mutex>(running_mutex); }

void add_running_child(pid_t pid) { running.insert(pid); }

void remove_running_child(pid_t pid) noexcept {
  const std::lock_guard lock(running_mutex);
  running.erase(pid);
}

std::size_t end_leftovers(pid_t group) noexcept {
  if (nothing_left(group)) return 0;
  try {
    std::set<pid_t> signalled;
    const auto round = [&](int signal) {
      const std::lock_guard lock(running_mutex);
      const auto alive = find_leftovers(group);
      for (const pid_t pid : alive) {
        if (signal == SIGTERM && signalled.contains(pid)) continue;
        send(pid, signal);
        signalled.insert(pid);
      }
      return !alive.empty();
    };
    const auto term_until = Clock::now() + TERMINATION_GRACE;
    while (round(SIGTERM)) {
      if (Clock::now() >= term_until) {
        // Those that would not go; a forking one may need a few rounds.
        for (int kills = 0; kills < 200 && round(SIGKILL); ++kills) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return signalled.size();
  } catch (...) {
    return 0;
  }
}

void signal_running_children(int signal) noexcept {
  const std::lock_guard lock(running_mutex);
  for (const pid_t pid : running) send(-pid, signal);
}

bool any_running_child() noexcept {
  const std::lock_guard lock(running_mutex);
  return !running.empty();
}

}  // namespace testkit
