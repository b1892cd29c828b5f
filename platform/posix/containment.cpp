#include "platform/containment.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/poll_until.hpp"
#include "platform/process_table.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Scans in a row that must find nothing new before what was stopped is killed.
constexpr int QUIET_SCANS = 3;
// The pause between two scans while ended processes have their grace, and
// between two rounds of kills after it.
constexpr std::chrono::milliseconds SCAN_PAUSE{10};
constexpr std::chrono::milliseconds KILL_ROUND_PAUSE{5};
// How long killed members of a cgroup have to be gone and reaped.
constexpr std::chrono::seconds REAP_BOUND{1};

void send(process_id target, int signal) {
  ::kill(target, signal);
  if (signal == SIGTERM) ::kill(target, SIGCONT);
}

// Stops by SIGSTOP each process `find` gives that `stopped` lacks, and adds
// it there. Returns whether there was one.
bool stop_new(const std::function<std::vector<process_id>()>& find, std::set<process_id>& stopped) {
  bool found_new = false;
  for (const process_id pid : find()) {
    if (!stopped.insert(pid).second) continue;
    ::kill(pid, SIGSTOP);
    found_new = true;
  }
  return found_new;
}

// Stops by SIGSTOP whatever `find` gives, the quick `arrivals` first each
// time until they bring nothing new, until QUIET_SCANS scans in a row give
// nothing new, so that nothing can fork out of sight meanwhile; `stopped`
// gains it. Returns whether anything was new.
bool stop_all_found(const std::function<std::vector<process_id>()>& find, std::set<process_id>& stopped,
                    const std::function<std::vector<process_id>()>& arrivals = {}) {
  bool found_any = false;
  for (int quiet = 0, scans = 0; quiet < QUIET_SCANS && scans < 1000; ++scans) {
    bool found_new = false;
    for (int rounds = 0; arrivals && rounds < 10'000 && stop_new(arrivals, stopped); ++rounds) found_new = true;
    for (const process_id pid : find()) {
      if (!stopped.insert(pid).second) continue;
      ::kill(pid, SIGSTOP);
      found_new = true;
    }
    found_any = found_any || found_new;
    quiet = found_new ? 0 : quiet + 1;
  }
  return found_any;
}

// Reaps our zombies that were in `cgroup`: orphans of it re-parented to us.
// Returns once every process in `seen` is gone, or after a second.
void reap_from(const ChildCgroup& cgroup, std::set<process_id>& seen) {
  const process_id self = ::getpid();
  poll_until(Clock::now() + REAP_BOUND, every(KILL_ROUND_PAUSE), [&] {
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
    return std::none_of(seen.begin(), seen.end(), [](process_id pid) { return ::kill(pid, 0) == 0; });
  });
}

// SIGTERM to each member, then, after the grace, the whole cgroup killed at
// once, so that no fork outruns it.
std::size_t end_contained(ChildCgroup& cgroup, std::chrono::milliseconds grace) {
  std::set<process_id> seen;
  poll_until(Clock::now() + grace, every(SCAN_PAUSE), [&] {
    const auto members = cgroup.members();
    for (const process_id pid : members) {
      if (seen.insert(pid).second) send(pid, SIGTERM);
    }
    return members.empty();
  });
  cgroup.kill_all();
  reap_from(cgroup, seen);
  return seen.size();
}

// SIGTERM to each member as it is seen, then, after the grace, its init
// killed: the kernel ends all in the namespace at once. Members are listed
// while stopped: a running one between its fork and its parent's exit may
// be missed by the walk from init, which would end the grace too early.
std::size_t end_contained(ChildPidNamespace& pid_namespace, std::chrono::milliseconds grace) {
  std::set<process_id> seen;
  poll_until(Clock::now() + grace, every(SCAN_PAUSE), [&] {
    pid_namespace.stop(true);
    const auto members = pid_namespace.members();
    for (const process_id pid : members) {
      if (seen.insert(pid).second) ::kill(pid, SIGTERM);
    }
    pid_namespace.stop(false);  // SIGCONT to all: a stopped process cannot act on SIGTERM
    return members.empty();
  });
  pid_namespace.kill_all();
  return seen.size();
}

// SIGTERM to what the search finds, until QUIET_SCANS scans in a row find
// nothing (one empty scan proves nothing: a process that forks and exits may
// be between its two ids while the table is read); after the grace, those
// that would not go are stopped and killed, with what they start meanwhile.
std::size_t end_found(const LeftoverSearch& search, const LeftoverSearch& arrivals, std::chrono::milliseconds grace) {
  std::set<process_id> signalled;
  const auto term_until = Clock::now() + grace;
  for (int quiet = 0; quiet < QUIET_SCANS;) {
    if (Clock::now() >= term_until) {
      for (int kills = 0; kills < 50; ++kills) {
        std::set<process_id> stopped;
        if (!stop_all_found(search, stopped, arrivals)) break;
        for (const process_id pid : stopped) ::kill(pid, SIGKILL);
        signalled.insert(stopped.begin(), stopped.end());
        std::this_thread::sleep_for(KILL_ROUND_PAUSE);
      }
      break;
    }
    const auto alive = search();
    for (const process_id pid : alive) {
      if (signalled.insert(pid).second) send(pid, SIGTERM);
    }
    quiet = alive.empty() ? quiet + 1 : 0;
    std::this_thread::sleep_for(SCAN_PAUSE);
  }
  return signalled.size();
}

}  // namespace

Containment::Containment(std::shared_ptr<ChildCgroup> cgroup, LeftoverSearch search, LeftoverSearch arrivals)
    : cgroup_(std::move(cgroup)), search_(std::move(search)), arrivals_(std::move(arrivals)) {}

Containment::Containment(std::shared_ptr<ChildPidNamespace> pid_namespace)
    : pid_namespace_(std::move(pid_namespace)) {}

Containment::~Containment() { resume(); }

std::size_t Containment::stop() noexcept {
  try {
    if (pid_namespace_) {
      // Stopped first, counted after: a member that forks as it is counted cannot hide.
      pid_namespace_->stop(true);
      frozen_ = true;  // what was stopped is resumed, even where a stop did not show in time
      return pid_namespace_->members().size();
    }
    if (cgroup_) {
      if (cgroup_->members().empty()) return 0;
      if (cgroup_->freeze(true)) {
        frozen_ = true;
        return cgroup_->members().size();
      }
      cgroup_->freeze(false);  // a freeze that did not hold must not hold later
      // Nothing leaves a cgroup, so a scan of its members misses none.
      stop_all_found([this] { return cgroup_->members(); }, stopped_);
      return stopped_.size();
    }
    stop_all_found(search_, stopped_, arrivals_);
    return stopped_.size();
  } catch (...) {
    return stopped_.size();
  }
}

void Containment::resume() noexcept {
  if (frozen_ && pid_namespace_) pid_namespace_->stop(false);
  if (frozen_ && cgroup_) cgroup_->freeze(false);
  frozen_ = false;
  for (const process_id pid : stopped_) ::kill(pid, SIGCONT);
  stopped_.clear();
}

std::size_t Containment::end(std::chrono::milliseconds grace) noexcept {
  resume();  // a stopped process cannot act on SIGTERM
  try {
    if (pid_namespace_) return end_contained(*pid_namespace_, grace);
    return cgroup_ ? end_contained(*cgroup_, grace) : end_found(search_, arrivals_, grace);
  } catch (...) {
    return 0;
  }
}

}  // namespace platform
