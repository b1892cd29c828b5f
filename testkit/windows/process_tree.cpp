#include "testkit/process_tree.hpp"

#include <map>
#include <vector>

#include "platform/containment.hpp"
#include "platform/process_alive.hpp"
#include "testkit/running_children.hpp"
#include "testkit/windows/jobs.hpp"

namespace testkit {
namespace {

std::map<platform::process_id, platform::Containment*> jobs_by_child;  // guarded by running_children::mutex()

// The job of the child `pid`, or null once its owner is gone.
platform::Containment* job_of(platform::process_id pid) noexcept {
  const std::lock_guard lock(running_children::mutex());
  const auto it = jobs_by_child.find(pid);
  return it != jobs_by_child.end() ? it->second : nullptr;
}

}  // namespace

namespace jobs {

void add(platform::process_id pid, platform::Containment* job) { jobs_by_child[pid] = job; }

void remove(platform::process_id pid) noexcept {
  const std::lock_guard lock(running_children::mutex());
  jobs_by_child.erase(pid);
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
  platform::Containment* job = job_of(group);
  if (job == nullptr) return 0;
  // Windows has no polite request to end a console process: they are ended at
  // once, without TERMINATION_GRACE.
  const std::size_t left = job->count();
  job->end_and_wait();
  return left;
}

// Windows has no signals for a child to send us.
bool credit_signal_to_child(platform::process_id, int) noexcept { return false; }
std::vector<int> signals_from_child(platform::process_id) noexcept { return {}; }

bool leftover_gone(platform::process_id pid) noexcept { return !platform::process_alive(pid); }

// Ending a child's job ends what it started too.
void running_children::signal_child(platform::process_id pid, int) noexcept {
  if (const auto it = jobs_by_child.find(pid); it != jobs_by_child.end()) it->second->end();
}

}  // namespace testkit
