#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/process_id.hpp"
#ifndef _WIN32
#include <spawn.h>

#include <memory>

#include "platform/child_pid_namespace.hpp"
#include "platform/spawn.hpp"
#endif

// The processes our children leave behind. Each child runs in a process group
// of its own and, where the system lets us make one, in a cgroup of its own
// (platform/child_cgroup.hpp), else in a PID namespace of its own
// (platform/child_pid_namespace.hpp): all it starts is found there however
// it hides, and is killed at once. Elsewhere, where the kernel allows, we are a child
// subreaper, so an orphan that double-forked or called setsid is re-parented
// to us rather than to init and can still be found; what is found is stopped
// until scans in a row find nothing new, then killed. On Windows each child has a job object of
// its own, which every process it starts joins whoever its parent is: the
// job's processes are its leftovers, found completely, and ended at once
// (Windows has no SIGTERM for them). A process the child started under us
// (the suite as its parent, outside the job) is found by parent and start
// time once the job is ended, and ended too.
namespace testkit {

// Makes this process the reaper of its orphaned descendants, once; where the
// kernel has no such thing, only the children's process groups are searched
// and this returns false. True on Windows, where the job finds them all.
bool become_subreaper() noexcept;

// Held while a child is started and registered, and while leftovers are
// searched, so that a search never takes a child being started by another
// thread for a leftover.
[[nodiscard]] std::unique_lock<std::mutex> lock_running_children();
// With the lock held: the children whose owners still wait for them.
void add_running_child(platform::process_id pid);
// Whether what a child starts is found wherever it goes: in its cgroup or
// job. Where not, a daemon that leaves the child's process group is looked
// for by scans alone, which a fast enough one may outrun, and may outlive the run.
bool containment_certain() noexcept;
#ifndef _WIN32
// A child's start, as platform::spawn takes it.
struct ChildStart {
  const char* program;
  const posix_spawnattr_t* attr;
  platform::ChildStdio stdio;
  const char* working_dir;
  char* const* argv;
  char* const* envp;
};
// With the lock held: starts a child (0 and its pid, or an errno, as
// posix_spawn), in a cgroup of its own where one can be made, else in a PID
// namespace of its own where one can be (then `pid_namespace` holds it), and
// adds it to the running children.
int start_running_child(platform::process_id& pid, const ChildStart& start,
                        std::shared_ptr<platform::ChildPidNamespace>& pid_namespace);
// Whether children get cgroups or PID namespaces of their own here: what
// they leave is then found and credited whatever it does to its group,
// session or parent.
bool children_contained() noexcept;
// Whether children run in PID namespaces of their own: where no cgroup can
// be made for them and a namespace can. Decided once, so that the pid by
// which children see us stays one.
bool children_in_pid_namespaces() noexcept;
// The pid by which a child sees us: ours, or 1 where it runs in a PID
// namespace of its own, whose init (ours) stands for us there and runs as
// long as the child.
platform::process_id pid_children_see_us_by() noexcept;
// A signal a process in the namespace of `child` sent its init, the
// child's parent there: taken as one sent to us from the child.
void take_relayed_signal(platform::process_id child, int signal) noexcept;
#endif
void remove_running_child(platform::process_id pid) noexcept;

// How long a leftover has after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::milliseconds TERMINATION_GRACE{1000};

// Stops every process left by a child that has been reaped, at once and with
// nothing it can catch: its cgroup is frozen, or each process is sent SIGSTOP
// as it is found until scans in a row find nothing new (on Windows each
// process of its job is suspended). What the child did can then be
// looked at as it stood at its exit. Returns how many were stopped. Never throws.
std::size_t stop_leftovers(platform::process_id group) noexcept;
// Lets what stop_leftovers stopped run on. Never throws.
void resume_leftovers(platform::process_id group) noexcept;

// Ends every process left by a child that has been reaped, and only those:
// what is in its cgroup, or else the members of its process group, what they
// started and (when no other child runs) orphans re-parented to us that left
// our process group. What the program started itself is never among them.
// SIGTERM (with SIGCONT, so a stopped one can act on it), then SIGKILL after
// TERMINATION_GRACE; our own children among them are reaped. Returns how many
// processes were signalled. Never throws.
std::size_t end_leftovers(platform::process_id group) noexcept;

// Whether an ended leftover is gone, reaped too: at once where orphans are
// re-parented to us (we reap them before a run returns), else within a few
// seconds, as init reaps them in its own time.
bool leftover_gone(platform::process_id pid) noexcept;
#ifndef _WIN32
// The same for a process named by platform::process_name, perhaps in a PID
// namespace of a child's: such a one is gone once its namespace is empty.
// False for a name that is not one, or where we cannot look.
bool leftover_gone(std::string_view name) noexcept;
#endif

// Where `sender` is a child not yet done with (waited for or destroyed) or a
// process it started (in its cgroup or process group, or below it), records
// `signal` against that child and returns true; false for any other sender.
// Takes the running-children lock. Never throws.
bool credit_signal_to_child(platform::process_id sender, int signal) noexcept;
// The signals credited to the child `pid`, once every such signal already
// sent to us has been handled; forgets the child. Never throws.
std::vector<int> signals_from_child(platform::process_id pid) noexcept;

// Sends `signal` to the process group of every running child.
void signal_running_children(int signal) noexcept;
bool any_running_child() noexcept;
// Waits until no child runs, TERMINATION_GRACE at most. Whether none does.
bool await_running_children() noexcept;

}  // namespace testkit
