#include "testkit/process_tree.hpp"

#include <windows.h>

#include <map>
#include <set>
#include <thread>

#include "platform/process_alive.hpp"
#include "testkit/windows/jobs.hpp"

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// What a job-ended process shows as its exit code.
constexpr UINT ended_exit_code = 1;

std::mutex running_mutex;
std::set<platform::process_id> running;             // guarded by running_mutex
std::map<platform::process_id, HANDLE> jobs_by_child;  // guarded by running_mutex

}  // namespace

namespace jobs {

void add(platform::process_id pid, HANDLE job) { jobs_by_child[pid] = job; }

void remove(platform::process_id pid) noexcept {
  const std::lock_guard lock(running_mutex);
  jobs_by_child.erase(pid);
}

std::size_t active_processes(HANDLE job) noexcept {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return info.ActiveProcesses;
}

void end_all(HANDLE job) noexcept {
  if (active_processes(job) == 0) return;
  ::TerminateJobObject(job, ended_exit_code);
  // Termination is asynchronous; the count falls as each process goes.
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (active_processes(job) != 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace jobs

// A job holds every process the child starts, daemons too, whoever their
// parent is: the search is complete without adopting orphans.
bool become_subreaper() noexcept { return true; }

std::unique_lock<std::mutex> lock_running_children() { return std::unique_lock<std::mutex>(running_mutex); }

void add_running_child(platform::process_id pid) { running.insert(pid); }

void remove_running_child(platform::process_id pid) noexcept {
  const std::lock_guard lock(running_mutex);
  running.erase(pid);
}

std::size_t end_leftovers(platform::process_id group) noexcept {
  HANDLE job = nullptr;
  {
    const std::lock_guard lock(running_mutex);
    if (const auto it = jobs_by_child.find(group); it != jobs_by_child.end()) job = it->second;
  }
  if (job == nullptr) return 0;
  // Windows has no polite request to end a console process: they are ended at
  // once, without TERMINATION_GRACE.
  const std::size_t left = jobs::active_processes(job);
  jobs::end_all(job);
  return left;
}

bool leftover_gone(platform::process_id pid) noexcept { return !platform::process_alive(pid); }

void signal_running_children(int) noexcept {
  const std::lock_guard lock(running_mutex);
  for (const auto pid : running) {
    if (const auto it = jobs_by_child.find(pid); it != jobs_by_child.end()) {
      ::TerminateJobObject(it->second, ended_exit_code);
    }
  }
}

bool any_running_child() noexcept {
  const std::lock_guard lock(running_mutex);
  return !running.empty();
}

}  // namespace testkit
