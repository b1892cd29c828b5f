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
#include <vector>

#include "platform/child_cgroup.hpp"
#include "platform/containment.hpp"
#include "platform/orphans.hpp"
#include "platform/poll_until.hpp"
#include "platform/process_table.hpp"
#include "testkit/interrupts.hpp"
#include "testkit/running_children.hpp"

namespace testkit {
namespace {

using platform::children_of;
using platform::process_table;
using platform::state_of;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long init may take to reap an ended leftover it was given.
constexpr std::chrono::seconds init_reaps_within{5};
// How long a signal sent before a child's exit may still wait for its handler.
constexpr milliseconds pending_signal_bound{200};

// All guarded by running_children::mutex().
// The cgroup or PID namespace of each running child that has one.
std::map<pid_t, std::shared_ptr<platform::ChildCgroup>> cgroups;
std::map<pid_t, std::shared_ptr<platform::ChildPidNamespace>> namespaces;
// What each reaped child left, until end_leftovers.
std::map<pid_t, std::shared_ptr<platform::Containment>> left_by;
// The signals each child not yet done with, or what it started, sent us.
std::map<pid_t, std::vector<int>> credited_signals;

// With running_children::mutex() held and no child running: the live orphans that
// reached us and left our process group, from our children's list alone. An
// orphan that already ended is reaped here, not followed: a process that
// forks and exits would otherwise pile up zombies faster than scans go
// through them.
std::vector<pid_t> orphans_reaching_us() {
  std::vector<pid_t> orphans;
  if (!running_children::empty()) return orphans;
  const pid_t own_group = ::getpgrp();
  for (const pid_t pid : children_of(::getpid()).value_or(std::vector<pid_t>{})) {
    if (::getpgid(pid) == own_group || ::waitpid(pid, nullptr, WNOHANG) == pid) continue;
    orphans.push_back(pid);
  }
  return orphans;
}

// With running_children::mutex() held: the live leftovers of `group`, the child's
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
  if (running_children::empty()) {
    for (auto [it, end] = children.equal_range(self); it != end; ++it) {
      if (table->at(it->second).group != own_group) pending.push_back(it->second);
    }
  }
  for (const auto& [pid, entry] : *table) {
    if (entry.group == group && pid != self && !running_children::contains(pid)) pending.push_back(pid);
  }
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!found.insert(pid).second) continue;
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) pending.push_back(it->second);
  }

  // Orphans that came to us while the table was read, followed child by child.
  if (running_children::empty()) {
    std::vector<pid_t> following;
    for (const pid_t pid : orphans_reaching_us()) {
      if (!found.contains(pid)) following.push_back(pid);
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
  const std::lock_guard lock(running_children::mutex());
  if (const auto found = left_by.find(group);
      found != left_by.end() && (found->second->cgroup() || found->second->pid_namespace())) {
    return false;
  }
  if (!running_children::empty()) return false;
  siginfo_t info{};
  const bool no_children = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  return no_children && ::kill(-group, 0) != 0 && errno == ESRCH;
}

void send(pid_t target, int signal) {
  ::kill(target, signal);
  if (signal == SIGTERM) ::kill(target, SIGCONT);
}

// What the reaped child `group` left, made at its reap; none when it is not ours.
std::shared_ptr<platform::Containment> containment_of(pid_t group) {
  const std::lock_guard lock(running_children::mutex());
  const auto found = left_by.find(group);
  return found != left_by.end() ? found->second : nullptr;
}

}  // namespace

bool become_subreaper() noexcept { return platform::adopt_orphans(); }

bool leftover_gone(pid_t pid) noexcept {
  const auto until = Clock::now() + (become_subreaper() ? std::chrono::seconds(0) : init_reaps_within);
  const bool gone = platform::poll_until(until, platform::every(milliseconds(10)), [pid] { return ::kill(pid, 0) != 0; });
  return gone && errno == ESRCH;
}

bool leftover_gone(std::string_view name) noexcept {
  try {
    const auto parsed = platform::parse_process_name(name);
    if (!parsed) return false;
    if (parsed->pid_namespace == 0 || parsed->pid_namespace == platform::own_pid_namespace()) {
      return leftover_gone(parsed->pid);
    }
    // Its pid means nothing here; a namespace of ours ends whole with its init.
    return platform::poll_until(Clock::now() + init_reaps_within, platform::every(milliseconds(10)), [&] {
      return platform::pid_namespace_in_use(parsed->pid_namespace) == false;
    });
  } catch (...) {
    return false;
  }
}

int start_running_child(pid_t& pid, const ChildStart& start,
                        std::shared_ptr<platform::ChildPidNamespace>& pid_namespace) {
  const auto spawn = [&] {
    return platform::spawn(pid, start.program, *start.attr, start.stdio, start.working_dir, start.argv, start.envp);
  };
  std::shared_ptr<platform::ChildCgroup> cgroup;
  int rc = 0;
  if (!children_in_pid_namespaces() && (cgroup = platform::ChildCgroup::make())) {
    rc = cgroup->start_inside(spawn);
  } else if (children_in_pid_namespaces()) {
    std::unique_ptr<platform::ChildPidNamespace> made;
    rc = platform::ChildPidNamespace::start(made, start.program, *start.attr, start.stdio, start.working_dir,
                                            start.argv, start.envp);
    if (rc == 0) {
      pid = made->child();
      pid_namespace = std::move(made);
    }
  } else {
    rc = spawn();
  }
  if (rc == 0) {
    add_running_child(pid);
    if (cgroup) cgroups.emplace(pid, std::move(cgroup));
    if (pid_namespace) namespaces.emplace(pid, pid_namespace);
    credited_signals[pid];
  }
  return rc;
}

bool credit_signal_to_child(pid_t sender, int signal) noexcept {
  try {
    const std::lock_guard lock(running_children::mutex());
    const pid_t sender_group = ::getpgid(sender);
    const auto cgroup_of = [](pid_t child) -> std::shared_ptr<platform::ChildCgroup> {
      if (const auto found = cgroups.find(child); found != cgroups.end()) return found->second;
      if (const auto found = left_by.find(child); found != left_by.end()) return found->second->cgroup();
      return nullptr;
    };
    const auto namespace_of = [](pid_t child) -> std::shared_ptr<platform::ChildPidNamespace> {
      if (const auto found = namespaces.find(child); found != namespaces.end()) return found->second;
      if (const auto found = left_by.find(child); found != left_by.end()) return found->second->pid_namespace();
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
      const auto pid_namespace = namespace_of(child);
      const bool started_by_child = sender_group == child || (cgroup && cgroup->held(sender)) ||
                                    (pid_namespace && pid_namespace->held(sender)) ||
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
  platform::poll_until(Clock::now() + pending_signal_bound, platform::every(milliseconds(1)), [] {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return true;
    return std::none_of(ENDING_SIGNALS.begin(), ENDING_SIGNALS.end(),
                        [&](int signal) { return ::sigismember(&pending, signal) == 1; });
  });
  const std::lock_guard lock(running_children::mutex());
  const auto found = credited_signals.find(pid);
  if (found == credited_signals.end()) return {};
  std::vector<int> signals = std::move(found->second);
  credited_signals.erase(found);
  return signals;
}

// Orphans re-parented to a subreaper are found only by scans, which a process
// that forks and calls setsid every few microseconds can outrun (it was seen
// to end up under init): only a cgroup or a PID namespace is certain.
bool containment_certain() noexcept { return children_contained(); }

bool children_contained() noexcept {
  static const bool contained = children_in_pid_namespaces() || platform::ChildCgroup::make() != nullptr;
  return contained;
}

bool children_in_pid_namespaces() noexcept {
  static const bool used = platform::ChildCgroup::make() == nullptr && platform::ChildPidNamespace::available();
  return used;
}

platform::process_id pid_children_see_us_by() noexcept { return children_in_pid_namespaces() ? 1 : ::getpid(); }

void running_children::child_reaped(pid_t pid) noexcept {
  std::shared_ptr<platform::ChildCgroup> cgroup;
  if (const auto found = cgroups.find(pid); found != cgroups.end()) {
    cgroup = std::move(found->second);
    cgroups.erase(found);
  }
  if (const auto found = namespaces.find(pid); found != namespaces.end()) {
    left_by[pid] = std::make_shared<platform::Containment>(std::move(found->second));
    namespaces.erase(found);
    return;
  }
  // Which processes count as its leftovers is ours to say; the containment
  // stops, counts and ends them.
  left_by[pid] = std::make_shared<platform::Containment>(
      std::move(cgroup),
      [pid] {
        const std::lock_guard held(running_children::mutex());
        return find_leftovers(pid);
      },
      [] {
        const std::lock_guard held(running_children::mutex());
        return orphans_reaching_us();
      });
}

std::size_t stop_leftovers(pid_t group) noexcept {
  if (nothing_left(group)) return 0;
  const auto containment = containment_of(group);
  return containment ? containment->stop() : 0;
}

void resume_leftovers(pid_t group) noexcept {
  if (const auto containment = containment_of(group)) containment->resume();
}

std::size_t end_leftovers(pid_t group) noexcept {
  resume_leftovers(group);
  const bool none = nothing_left(group);
  std::shared_ptr<platform::Containment> containment;
  {
    const std::lock_guard lock(running_children::mutex());
    if (const auto found = left_by.find(group); found != left_by.end()) {
      containment = std::move(found->second);
      left_by.erase(found);
    }
  }
  return containment && !none ? containment->end(TERMINATION_GRACE) : 0;
}

void running_children::signal_child(pid_t pid, int signal) noexcept { send(-pid, signal); }

}  // namespace testkit
