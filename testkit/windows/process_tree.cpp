#include "testkit/process_tree.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_alive.hpp"
#include "platform/unique_handle.hpp"
#include "testkit/running_children.hpp"
#include "testkit/windows/jobs.hpp"

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// What a job-ended process shows as its exit code.
constexpr UINT ended_exit_code = 1;

std::map<platform::process_id, HANDLE> jobs_by_child;  // guarded by running_children::mutex()

}  // namespace

namespace jobs {

void add(platform::process_id pid, HANDLE job) { jobs_by_child[pid] = job; }

void remove(platform::process_id pid) noexcept {
  const std::lock_guard lock(running_children::mutex());
  jobs_by_child.erase(pid);
}

namespace {

// Whether `pid` runs the system's own console host, System32's conhost.exe,
// which a child's console of its own puts in the child's job (Windows 8 on,
// and Wine) for as long as a process uses that console. Judged by the whole
// path: a leftover merely named conhost.exe is a leftover.
bool system_console_host(ULONG_PTR pid) noexcept {
  std::array<wchar_t, MAX_PATH> system{};
  const UINT system_size = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (system_size == 0 || system_size >= system.size()) return false;
  const std::wstring expected = std::wstring(system.data(), system_size) + L"\\conhost.exe";
  const platform::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  std::array<wchar_t, MAX_PATH> image{};
  DWORD size = static_cast<DWORD>(image.size());
  if (!process || !::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return false;
  return ::CompareStringOrdinal(image.data(), static_cast<int>(size), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

// How many processes are in `job`, all of them, or 0 when that cannot be asked.
std::size_t processes_in(HANDLE job) noexcept {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return info.ActiveProcesses;
}

}  // namespace

std::size_t active_processes(HANDLE job) noexcept {
  const std::size_t all = processes_in(job);
  if (all == 0) return 0;
  // The list's header, then its ids; room for a few that join meanwhile.
  const std::size_t room = all + 8;
  std::vector<ULONG_PTR> storage(room + 1);
  static_assert(offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) == sizeof(ULONG_PTR));
  const auto list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(storage.size() * sizeof(ULONG_PTR)), nullptr)) {
    return all;
  }
  // The child's own console has one host; any other process counts, a
  // second console host (one a leftover started) too.
  const ULONG_PTR* ids = storage.data() + 1;
  const ULONG_PTR* host = std::find_if(ids, ids + list->NumberOfProcessIdsInList, system_console_host);
  return list->NumberOfProcessIdsInList - (host != ids + list->NumberOfProcessIdsInList ? 1 : 0);
}

void end_all(HANDLE job) noexcept {
  // Every process, a console host too: nothing of the job outlives this.
  if (processes_in(job) == 0) return;
  ::TerminateJobObject(job, ended_exit_code);
  // Termination is asynchronous; the count falls as each process goes.
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (processes_in(job) != 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace jobs

// A job holds every process the child starts, daemons too, whoever their
// parent is: the search is complete without adopting orphans.
bool become_subreaper() noexcept { return true; }
bool containment_certain() noexcept { return true; }

// The job stays the child's until its owner is gone: jobs::remove.
void running_children::child_reaped(platform::process_id) noexcept {}

// Nothing stops a job's processes short of ending them; what the child left
// runs on while its exit is looked at.
std::size_t stop_leftovers(platform::process_id) noexcept { return 0; }
void resume_leftovers(platform::process_id) noexcept {}

std::size_t end_leftovers(platform::process_id group) noexcept {
  HANDLE job = nullptr;
  {
    const std::lock_guard lock(running_children::mutex());
    if (const auto it = jobs_by_child.find(group); it != jobs_by_child.end()) job = it->second;
  }
  if (job == nullptr) return 0;
  // Windows has no polite request to end a console process: they are ended at
  // once, without TERMINATION_GRACE.
  const std::size_t left = jobs::active_processes(job);
  jobs::end_all(job);
  return left;
}

// Windows has no signals for a child to send us.
bool credit_signal_to_child(platform::process_id, int) noexcept { return false; }
std::vector<int> signals_from_child(platform::process_id) noexcept { return {}; }

bool leftover_gone(platform::process_id pid) noexcept { return !platform::process_alive(pid); }

// Ending a child's job ends what it started too.
void running_children::signal_child(platform::process_id pid, int) noexcept {
  if (const auto it = jobs_by_child.find(pid); it != jobs_by_child.end()) {
    ::TerminateJobObject(it->second, ended_exit_code);
  }
}

}  // namespace testkit
