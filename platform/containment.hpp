#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/process_id.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/unique_handle.hpp"
#else
#include "platform/child_cgroup.hpp"
#include "platform/child_pid_namespace.hpp"
#endif

// What one child left running once it has exited: stopped at once, counted,
// let run on, and ended. Three variants on POSIX: the child's cgroup, which
// holds all it started however it hides (frozen to stop it, killed whole);
// else the child's PID namespace, which holds it as surely (stopped by its
// init's kill(-1, SIGSTOP), ended with its init); else the processes a
// search finds, each stopped by SIGSTOP as it is found until scans in a row
// find nothing new. On Windows, the child's job object,
// which every process it starts joins whoever its parent is: counted and
// ended whole, and stopped by suspending each process in it while it may
// start no more.
namespace platform {

#ifdef _WIN32
// What a process shows as its exit code when we end it: by its job, by
// itself, or before it ran a line of its own.
inline constexpr UINT ENDED_EXIT_CODE = 1;

class Containment {
 public:
  // A job of its own for one child (spawn() puts the child in it): what is
  // left in it ends when its last handle closes, even if we crash, and a
  // process in it that crashes ends at once with the exception's code rather
  // than waiting on an error report or a debugger. Throws std::system_error.
  Containment();
  Containment(const Containment&) = delete;
  Containment& operator=(const Containment&) = delete;

  // For spawn().
  HANDLE job() const noexcept { return job_.get(); }

  // How many processes run in it, but the system's host of the child's own
  // console (System32's conhost.exe, by its whole path, at most one), or 0
  // when that cannot be asked.
  std::size_t count() const noexcept;
  // Stops everything in it at once, by nothing it can catch: it may start no
  // more processes, and each in it is suspended, until a look finds none
  // new. A process that cannot be suspended ends the job instead, so that
  // nothing of it runs on unseen. How many it stopped.
  std::size_t stop() noexcept;
  // Lets it run on, and start processes again.
  void resume() noexcept;
  // Ends every process in it, a console host too; they go a moment later.
  void end() noexcept;
  // Ends every process in it and waits (a few seconds at most) until none is left.
  void end_and_wait() noexcept;

 private:
  UniqueHandle job_;
  std::map<process_id, UniqueHandle> suspended_;  // by stop(), until resumed
};
#endif

#ifndef _WIN32
// The live processes a child left where no cgroup holds them, as the caller
// finds them each time it is called (which processes count as the child's is
// the caller's choice); zombies of ours among them reaped.
using LeftoverSearch = std::function<std::vector<process_id>()>;

class Containment {
 public:
  // In `cgroup` when the child has one, else found by `search`. `arrivals`,
  // where given, is a quick search for the orphans that reach us (a few small
  // files, no whole process table): each is stopped the moment it is seen,
  // and arrivals are asked again until none is new before each search, so
  // that a process that forks, lets its parent exit and calls setsid faster
  // than a table can be read is caught as it reaches us.
  Containment(std::shared_ptr<ChildCgroup> cgroup, LeftoverSearch search, LeftoverSearch arrivals = {});
  // What is in the child's namespace, its init not counted.
  explicit Containment(std::shared_ptr<ChildPidNamespace> pid_namespace);
  Containment(const Containment&) = delete;
  Containment& operator=(const Containment&) = delete;
  // Lets run on what stop() stopped.
  ~Containment();

  // The child's cgroup, or null.
  const std::shared_ptr<ChildCgroup>& cgroup() const noexcept { return cgroup_; }
  // The child's PID namespace, or null.
  const std::shared_ptr<ChildPidNamespace>& pid_namespace() const noexcept { return pid_namespace_; }

  // Stops everything there at once, by nothing it can catch. How many it stopped.
  std::size_t stop() noexcept;
  // Lets it run on.
  void resume() noexcept;
  // SIGTERM to each (with SIGCONT, so a stopped one can act on it), then,
  // after `grace`, SIGKILL to what is left and all it starts meanwhile; our
  // zombies among them reaped. How many processes were signalled.
  std::size_t end(std::chrono::milliseconds grace) noexcept;

 private:
  std::shared_ptr<ChildCgroup> cgroup_;
  std::shared_ptr<ChildPidNamespace> pid_namespace_;
  LeftoverSearch search_;
  LeftoverSearch arrivals_;
  bool frozen_ = false;  // the cgroup frozen, or the namespace stopped
  std::set<process_id> stopped_;  // each stopped by SIGSTOP, until resumed
};
#endif

}  // namespace platform
