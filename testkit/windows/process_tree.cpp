#include "testkit/process_tree.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/child_exit.hpp"
#include "platform/containment.hpp"
#include "platform/process_alive.hpp"
#include "platform/process_table.hpp"
#include "testkit/running_children.hpp"
#include "testkit/windows/jobs.hpp"

namespace testkit {
namespace {

struct Run {
  platform::Containment* job = nullptr;
  std::uint64_t started = 0;  // when the child began, as platform::ProcessEntry::started counts
};

std::map<platform::process_id, Run> runs_by_child;  // guarded by running_children::mutex()

// The run of the child `pid`, with no job once its owner is gone.
Run run_of(platform::process_id pid) noexcept {
  const std::lock_guard lock(running_children::mutex());
  const auto it = runs_by_child.find(pid);
  return it != runs_by_child.end() ? it->second : Run{};
}

platform::Containment* job_of(platform::process_id pid) noexcept { return run_of(pid).job; }

// How many rounds end_started_under_us goes on finding processes new since
// its last look, and how long each ended one has to go.
constexpr int stray_rounds = 100;
constexpr std::chrono::seconds stray_ending_bound{5};

// A child that may open our process (an administrator; any under Wine, where
// an owner may rewrite a process's access list) can start processes under us,
// where they join our job, not its own. Those begun since the child began,
// in no job of a child of ours and not our children themselves, are taken for
// its, with all they started, and ended: we start every child of ours in a
// job. Only one child runs at a time where this counts, as in the suite.
std::size_t end_started_under_us(std::uint64_t since) noexcept {
  std::vector<platform::HeldProcess> ended;
  for (int round = 0; round < stray_rounds; ++round) {
    std::optional<std::vector<platform::HeldProcess>> found;
    {
      // Held, so that no child of ours is started meanwhile and taken for one.
      const std::lock_guard lock(running_children::mutex());
      std::vector<HANDLE> jobs;
      for (const auto& [pid, run] : runs_by_child) jobs.push_back(run.job->job());
      found = platform::started_under_us(since, jobs, [&ended](platform::process_id pid) {
        if (running_children::contains(pid)) return true;
        for (const platform::HeldProcess& process : ended) {
          if (process.pid == pid) return true;
        }
        return false;
      });
    }
    if (!found || found->empty()) break;
    for (platform::HeldProcess& process : *found) {
      platform::end_process(process.handle.get());
      ended.push_back(std::move(process));
    }
  }
  for (const platform::HeldProcess& process : ended) {
    try {
      platform::wait_for_exit(process.handle.get(), stray_ending_bound, "a process started under the suite");
    } catch (const std::system_error&) {
      // Ended all the same; it goes in its own time.
    }
  }
  return ended.size();
}

}  // namespace

namespace jobs {

// Its owner holds its handle, so its id is its own even once it has exited.
void add(platform::process_id pid, platform::Containment* job) { runs_by_child[pid] = Run{job, platform::start_time(pid)}; }

void remove(platform::process_id pid) noexcept {
  const std::lock_guard lock(running_children::mutex());
  runs_by_child.erase(pid);
}

}  // namespace jobs

// A job holds every process the child starts, daemons too, whoever their
// parent is: the search is complete without adopting orphans.
bool become_subreaper() noexcept { return true; }
bool containment_certain() noexcept { return true; }

// The job stays the child's until its owner is gone: jobs::remove.
void running_children::child_reaped(platform::process_id) noexcept {}

std::size_t stop_leftovers(platform::process_id group) noexcept {
  platform::Containment* job = job_of(group);
  return job != nullptr ? job->stop() : 0;
}

void resume_leftovers(platform::process_id group) noexcept {
  if (platform::Containment* job = job_of(group); job != nullptr) job->resume();
}

std::size_t end_leftovers(platform::process_id group) noexcept {
  const Run run = run_of(group);
  if (run.job == nullptr) return 0;
  // Windows has no polite request to end a console process: they are ended at
  // once, without TERMINATION_GRACE. The job first, so that none of it starts
  // more under us.
  const std::size_t left = run.job->count();
  run.job->end_and_wait();
  return left + (run.started != 0 ? end_started_under_us(run.started) : 0);
}

// Windows has no signals for a child to send us.
bool credit_signal_to_child(platform::process_id, int) noexcept { return false; }
std::vector<int> signals_from_child(platform::process_id) noexcept { return {}; }

bool leftover_gone(platform::process_id pid) noexcept { return !platform::process_alive(pid); }

// Ending a child's job ends what it started too.
void running_children::signal_child(platform::process_id pid, int) noexcept {
  if (const auto it = runs_by_child.find(pid); it != runs_by_child.end()) it->second.job->end();
}

}  // namespace testkit
