#include "testkit/process_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_cgroup.hpp"
#include "platform/orphans.hpp"
#include "platform/process_table.hpp"
#include "testkit/interrupts.hpp"

namespace testkit {
namespace {

using platform::children_of;
using platform::process_table;
using platform::state_of;

using Clock = std::chrono::steady_clock;

std::mutex running_mutex;
// Each running child, with its cgroup where it has one; once reaped, the
// cgroup waits here for end_leftovers. Both guarded by running_mutex.
std::map<pid_t, std::shared_ptr<platform::ChildCgroup>> running;
std::map<pid_t, std::shared_ptr<platform::ChildCgroup>> reaped_cgroups;
// What stop_leftovers stopped, by the child that left it, until it is resumed.
struct Stopped {
  std::shared_ptr<platform::ChildCgroup> frozen;  // a whole cgroup, or none
  std::set<pid_t> processes;                      // each stopped by SIGSTOP
};
std::map<pid_t, Stopped> stopped_leftovers;
// The signals each child not yet done with, or what it started, sent us.
std::map<pid_t, std::vector<int>> credited_signals;

// Scans in a row that must find nothing new before what was stopped is killed.
constexpr int QUIET_SCANS = 3;

// With running_mutex held: the live leftovers of `group`, the child's
// process group, where the child has no cgroup: its members and what they
// started. An orphan re-parented to us that left our process group is
// credited to this child only when no other child runs, as it may be the
// other's; what the program started itself stays in its process group and is
// never a leftover. Zombies among our own children are reaped on the way;
// other zombies die with their parents.
std::vector<pid_t> find_leftovers(pid_t group) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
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
  if (running.empty()) {
    for (auto [it, end] = children.equal_range(self); it != end; ++it) {
      if (table->at(it->second).group != own_group) pending.push_back(it->second);
    }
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

  // Orphans that came to us while the table was read, followed child by child.
  if (running.empty()) {
    std::vector<pid_t> following;
    for (const pid_t pid : children_of(self).value_or(std::vector<pid_t>{})) {
      if (found.contains(pid) || ::getpgid(pid) == own_group) continue;
      // An orphan that already ended is reaped here, not followed: a process
      // that forks and exits would otherwise pile up zombies faster than
      // scans go through them.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) continue;
      following.push_back(pid);
    }
    while (!following.empty()) {
      const pid_t pid = following.back();
      following.pop_back();
      if (!found.insert(pid).second) continue;
      for (const pid_t child : children_of(pid).value_or(std::vector<pid_t>{})) following.push_back(child);
    }
  }

  std::vector<pid_t> alive;
  for (const pid_t pid : found) {
    const auto entry = table->find(pid);
    const char state = entry != table->end() ? entry->second.state : state_of(pid);
    if (state != 'Z' && state != '\0') {
      alive.push_back(pid);
    } else if (state == 'Z' && (entry == table->end() || entry->second.parent == self)) {
      ::waitpid(pid, nullptr, WNOHANG);  // not ours: ECHILD, and its parent reaps it
    }
  }
  return alive;
}

// Cheap before the process table is read (which costs a file per process):
// with no child of ours at all, an orphan re-parented to us is impossible, and
// the group is asked directly.
bool nothing_left(pid_t group) {
  const std::lock_guard lock(running_mutex);
  if (!running.empty() || reaped_cgroups.contains(group)) return false;
  siginfo_t info{};
  const bool no_children = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  return no_children && ::kill(-group, 0) != 0 && errno == ESRCH;
}

void send(pid_t target, int signal) {
  ::kill(target, signal);
  if (signal == SIGTERM) ::kill(target, SIGCONT);
}

// Reaps our zombies that were in `cgroup`: orphans of it re-parented to us.
// Returns once every process in `seen` is gone, or after a second.
void reap_from(const platform::ChildCgroup& cgroup, std::set<pid_t>& seen) {
  const pid_t self = ::getpid();
  for (int round = 0; round < 200; ++round) {
    siginfo_t info{};
    const bool any_zombie = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    if (const auto table = any_zombie ? process_table() : std::nullopt) {
      for (const auto& [pid, entry] : *table) {
        if (entry.parent == self && entry.state == 'Z' && cgroup.held(pid)) {
          ::waitpid(pid, nullptr, WNOHANG);
          seen.insert(pid);
        }
      }
    }
    if (std::none_of(seen.begin(), seen.end(), [](pid_t pid) { return ::kill(pid, 0) == 0; })) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What the child left in its cgroup: SIGTERM to each, then, after the grace,
// the whole cgroup killed at once, so that no fork outruns it.
std::size_t end_contained(platform::ChildCgroup& cgroup) {
  std::set<pid_t> seen;
  const auto term_until = Clock::now() + TERMINATION_GRACE;
  while (true) {
    const auto members = cgroup.members();
    if (members.empty()) break;
    for (const pid_t pid : members) {
      if (seen.insert(pid).second) send(pid, SIGTERM);
    }
    if (Clock::now() >= term_until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cgroup.kill_all();
  reap_from(cgroup, seen);
  return seen.size();
}

// Stops everything found until QUIET_SCANS scans in a row find nothing new,
// so that nothing can fork out of sight meanwhile; `stopped` gains it. Returns
// whether it found anything new.
bool stop_all_found(pid_t group, std::set<pid_t>& stopped) {
  bool found_any = false;
  for (int quiet = 0, scans = 0; quiet < QUIET_SCANS && scans < 1000; ++scans) {
    bool found_new = false;
    {
      const std::lock_guard lock(running_mutex);
      for (const pid_t pid : find_leftovers(group)) {
        if (!stopped.insert(pid).second) continue;
        ::kill(pid, SIGSTOP);
        found_new = true;
      }
    }
    found_any = found_any || found_new;
    quiet = found_new ? 0 : quiet + 1;
  }
  return found_any;
}

// The members of a cgroup that cannot be frozen, each stopped by SIGSTOP
// until none is new: nothing leaves a cgroup, so none is missed.
void stop_members(const platform::ChildCgroup& cgroup, std::set<pid_t>& stopped) {
  for (int quiet = 0, scans = 0; quiet < QUIET_SCANS && scans < 1000; ++scans) {
    bool found_new = false;
    for (const pid_t pid : cgroup.members()) {
      if (stopped.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        found_new = true;
      }
    }
    quiet = found_new ? 0 : quiet + 1;
  }
}

// Stops what is found, then kills it all. Returns whether it found anything.
bool stop_then_kill(pid_t group, std::set<pid_t>& signalled) {
  std::set<pid_t> stopped;
  stop_all_found(group, stopped);
  for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
  signalled.insert(stopped.begin(), stopped.end());
  return !stopped.empty();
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

void add_running_child(pid_t pid) { running.emplace(pid, nullptr); }

int start_running_child(pid_t& pid, const std::function<int(pid_t&)>& start) {
  std::shared_ptr<platform::ChildCgroup> cgroup = platform::ChildCgroup::make();
  const int rc = cgroup ? cgroup->start_inside([&] { return start(pid); }) : start(pid);
  if (rc == 0) {
    running.emplace(pid, std::move(cgroup));
    credited_signals[pid];
  }
  return rc;
}

bool credit_signal_to_child(pid_t sender, int signal) noexcept {
  try {
    const std::lock_guard lock(running_mutex);
    const pid_t sender_group = ::getpgid(sender);
    const auto cgroup_of = [](pid_t child) -> std::shared_ptr<platform::ChildCgroup> {
      if (const auto found = running.find(child); found != running.end()) return found->second;
      if (const auto found = reaped_cgroups.find(child); found != reaped_cgroups.end()) return found->second;
      return nullptr;
    };
    // The sender and its ancestors, as far as the process table shows them.
    std::vector<pid_t> line{sender};
    if (const auto table = process_table()) {
      for (auto at = table->find(sender); at != table->end() && at->second.parent > 1 && line.size() < 4096;
           at = table->find(at->second.parent)) {
        line.push_back(at->second.parent);
      }
    }
    for (auto& [child, signals] : credited_signals) {
      const auto cgroup = cgroup_of(child);
      const bool started_by_child = sender_group == child || (cgroup && cgroup->held(sender)) ||
                                    std::find(line.begin(), line.end(), child) != line.end();
      if (started_by_child) {
        signals.push_back(signal);
        return true;
      }
    }
    return false;
  } catch (...) {
    return false;
  }
}

std::vector<int> signals_from_child(pid_t pid) noexcept {
  // One sent before the child's exit may still wait for the handler.
  const auto give_up = Clock::now() + std::chrono::milliseconds(200);
  while (Clock::now() < give_up) {
    sigset_t pending;
    if (::sigpending(&pending) != 0) break;
    bool any = false;
    for (const int signal : ENDING_SIGNALS) any = any || ::sigismember(&pending, signal) == 1;
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::lock_guard lock(running_mutex);
  const auto found = credited_signals.find(pid);
  if (found == credited_signals.end()) return {};
  std::vector<int> signals = std::move(found->second);
  credited_signals.erase(found);
  return signals;
}

bool containment_certain() noexcept { return children_contained() || become_subreaper(); }

bool children_contained() noexcept {
  static const bool contained = platform::ChildCgroup::make() != nullptr;
  return contained;
}

void remove_running_child(pid_t pid) noexcept {
  const std::lock_guard lock(running_mutex);
  const auto found = running.find(pid);
  if (found == running.end()) return;
  if (found->second) reaped_cgroups[pid] = std::move(found->second);
  running.erase(found);
}

std::size_t stop_leftovers(pid_t group) noexcept {
  if (nothing_left(group)) return 0;
  try {
    std::shared_ptr<platform::ChildCgroup> cgroup;
    {
      const std::lock_guard lock(running_mutex);
      if (const auto found = reaped_cgroups.find(group); found != reaped_cgroups.end()) cgroup = found->second;
    }
    Stopped stopped;
    std::size_t count = 0;
    if (cgroup && cgroup->members().empty()) return 0;
    if (cgroup && cgroup->freeze(true)) {
      count = cgroup->members().size();
      stopped.frozen = cgroup;
    } else if (cgroup) {
      cgroup->freeze(false);  // a freeze that did not hold must not hold later
      stop_members(*cgroup, stopped.processes);
      count = stopped.processes.size();
    } else {
      stop_all_found(group, stopped.processes);
      count = stopped.processes.size();
    }
    const std::lock_guard lock(running_mutex);
    stopped_leftovers[group] = std::move(stopped);
    return count;
  } catch (...) {
    return 0;
  }
}

void resume_leftovers(pid_t group) noexcept {
  Stopped stopped;
  {
    const std::lock_guard lock(running_mutex);
    const auto found = stopped_leftovers.find(group);
    if (found == stopped_leftovers.end()) return;
    stopped = std::move(found->second);
    stopped_leftovers.erase(found);
  }
  if (stopped.frozen) stopped.frozen->freeze(false);
  for (const pid_t pid : stopped.processes) ::kill(pid, SIGCONT);
}

std::size_t end_leftovers(pid_t group) noexcept {
  resume_leftovers(group);  // a stopped process cannot act on SIGTERM
  if (nothing_left(group)) return 0;
  try {
    std::shared_ptr<platform::ChildCgroup> cgroup;
    {
      const std::lock_guard lock(running_mutex);
      if (const auto found = reaped_cgroups.find(group); found != reaped_cgroups.end()) {
        cgroup = std::move(found->second);
        reaped_cgroups.erase(found);
      }
    }
    if (cgroup) return end_contained(*cgroup);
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
    // One empty scan proves nothing: a process that forks and exits may be
    // between its two ids while the table is read.
    for (int quiet = 0; quiet < QUIET_SCANS;) {
      if (Clock::now() >= term_until) {
        // Those that would not go, and what they start meanwhile.
        for (int kills = 0; kills < 50 && stop_then_kill(group, signalled); ++kills) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        break;
      }
      quiet = round(SIGTERM) ? 0 : quiet + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return signalled.size();
  } catch (...) {
    return 0;
  }
}

void signal_running_children(int signal) noexcept {
  const std::lock_guard lock(running_mutex);
  for (const auto& [pid, cgroup] : running) send(-pid, signal);
}

bool any_running_child() noexcept {
  const std::lock_guard lock(running_mutex);
  return !running.empty();
}

}  // namespace testkit
