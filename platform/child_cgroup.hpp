#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_id.hpp"

// A cgroup (Linux cgroup v2) of its own for one child: everything the child
// starts is born in it and cannot leave it (short of root privileges), so all
// of it is found and ended at once, however often it forks or calls setsid.
// Where the system has no cgroup v2, or lets us make none, there is none.
namespace platform {

class ChildCgroup {
 public:
  // A new, empty cgroup beneath our own; null where none can be made.
  static std::unique_ptr<ChildCgroup> make() noexcept;
  ChildCgroup(const ChildCgroup&) = delete;
  ChildCgroup& operator=(const ChildCgroup&) = delete;
  // Removes the cgroup once empty; kills what is still in it first.
  ~ChildCgroup();

  // Runs `start` with this process moved into the cgroup, so that the child
  // it starts is born there, and moves us back. Returns `start`'s result, or
  // the errno of a failed move (then `start` has not run). Call with every
  // other start of a process held off.
  int start_inside(const std::function<int()>& start) noexcept;

  // The processes in it now (zombies are not).
  std::vector<process_id> members() const;
  // Whether `pid`, a zombie of ours too, was last in this cgroup.
  bool held(process_id pid) const;
  // SIGKILL to everything in it, forks racing the kill included; waits up to
  // a few seconds until it is empty. True when it is.
  bool kill_all() noexcept;
  // Freezes (true) or thaws everything in it at once: a frozen process gets
  // no signal and forks nothing until thawed. Waits a second at most for the
  // freeze to hold; false where it does not (no cgroup.freeze before Linux 5.2).
  bool freeze(bool frozen) noexcept;

 private:
  ChildCgroup(std::string path, std::string name, std::string own);
  std::string path_;  // the cgroup's folder
  std::string name_;  // as /proc/<pid>/cgroup names it: "/<own path>/<leaf>"
  std::string own_;   // our own cgroup's folder, to move back into
};

}  // namespace platform
