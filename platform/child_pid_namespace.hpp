#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/process_id.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"

// A user and PID namespace of its own for one child (Linux), for a user
// without a cgroup of its own: nothing started in it can leave it, whatever
// it forks or setsids, and when its init ends the kernel kills all in it.
// Its init is ours, not the child's (a PID 1 ignores the signals it has no
// handler for, which would change how the child behaves): it starts the
// child as its PID 2, reaps orphans, tells us the child's exit and the
// signals sent to it, and stops or resumes everything in it at once by
// kill(-1, ...). Inside, our uid and gid are mapped to themselves, with
// setgroups denied. Where the system or the build has no such namespaces,
// there is none.
namespace platform {

class ChildPidNamespace {
 public:
  // Whether namespaces can be made here: one is tried, once.
  static bool available() noexcept;
  // Starts `program` as spawn() would, with the same arguments, as PID 2 of
  // a new namespace. Returns 0 and sets `made`, or an errno as spawn()
  // returns it, a program that cannot be executed included.
  static int start(std::unique_ptr<ChildPidNamespace>& made, const char* program, const posix_spawnattr_t& attr,
                   ChildStdio stdio, const char* working_dir, char* const argv[], char* const envp[]) noexcept;
  ChildPidNamespace(const ChildPidNamespace&) = delete;
  ChildPidNamespace& operator=(const ChildPidNamespace&) = delete;
  // Kills all in it and reaps its init.
  ~ChildPidNamespace();

  // The child's pid and its init's, as we see them. The child's stays its
  // own until child_status() has given its exit: init reaps it only then.
  process_id child() const noexcept { return child_; }
  process_id init() const noexcept { return init_; }
  // The inode of the namespace, as /proc/<pid>/ns/pid gives it to each in it.
  std::uint64_t pid_namespace() const noexcept { return pid_namespace_; }
  // Readable when init has something to tell: the child's exit, a signal.
  int news_fd() const noexcept { return channel_.get(); }

  // Reads what init told without waiting: the child's wait status once it
  // has exited (then init may reap it), else nothing.
  std::optional<int> child_status() noexcept;
  // The signals processes in it sent its init since the last call, each once.
  std::vector<int> take_signals() noexcept;

  // The live processes in it but init (zombies are not), as we see them.
  std::vector<process_id> members() const;
  // Whether `pid` is in it now.
  bool held(process_id pid) const;
  // Stops (true) or resumes everything in it at once: init's kill(-1,
  // SIGSTOP) reaches every process in it, and a fork under way either
  // completes in time to be reached too or is restarted once its parent
  // resumes. Waits a second at most until each member shows it stopped;
  // false where init did not answer.
  bool stop(bool stopped) noexcept;
  // SIGKILL to init, so that the kernel kills everything in it; reaps init.
  void kill_all() noexcept;

 private:
  ChildPidNamespace(process_id init, UniqueFd channel);
  // Reads what init has told, waiting up to `wait_ms` for the first of it;
  // false once init can tell nothing more.
  bool read_news(int wait_ms) noexcept;
  bool command(char what) noexcept;

  process_id init_;
  process_id child_ = 0;
  std::uint64_t pid_namespace_ = 0;
  // Both ways, a message a packet: init's news and our commands. Its end
  // of file (our close, or our end) ends init and all in the namespace.
  UniqueFd channel_;
  bool init_reaped_ = false;
  std::optional<int> child_status_;
  int acks_ = 0;
  std::vector<int> signals_;
};

}  // namespace platform
