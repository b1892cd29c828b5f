#include "platform/containment.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/poll_until.hpp"
#include "platform/process_id.hpp"
#include "platform/wide_text.hpp"

namespace platform {
namespace {

// Termination is asynchronous: how long ended processes have to go, and how
// often the job is asked whether they have.
constexpr std::chrono::seconds ending_bound{5};
constexpr PollInterval ending_pace = every(std::chrono::milliseconds(5));

// Whether `pid` runs the system's own console host, System32's conhost.exe,
// which a child's console of its own puts in the child's job (Windows 8 on,
// and Wine) for as long as a process uses that console. Judged by the whole
// path: a leftover merely named conhost.exe is a leftover.
bool system_console_host(ULONG_PTR pid) noexcept {
  std::array<wchar_t, MAX_PATH> system{};
  const UINT system_size = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (system_size == 0 || system_size >= system.size()) return false;
  const std::wstring expected = std::wstring(system.data(), system_size) + L"\\conhost.exe";
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  std::array<wchar_t, MAX_PATH> image{};
  DWORD size = static_cast<DWORD>(image.size());
  if (!process || !::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return false;
  return ::CompareStringOrdinal(image.data(), static_cast<int>(size), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

// NtSuspendProcess and NtResumeProcess: every thread of a process at once,
// which no public call does.
extern "C" LONG NTAPI NtSuspendProcess(HANDLE process);
extern "C" LONG NTAPI NtResumeProcess(HANDLE process);

// How long stop() goes on finding processes that joined the job since its
// last look, before it gives up and ends the job.
constexpr int stop_rounds = 100;

// How many processes are in `job`, all of them, or 0 when that cannot be asked.
std::size_t processes_in(HANDLE job) noexcept {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return info.ActiveProcesses;
}

// The ids of the processes in `job`, or nothing when they cannot be listed.
std::optional<std::vector<ULONG_PTR>> process_ids(HANDLE job) noexcept {
  const std::size_t all = processes_in(job);
  if (all == 0) return std::vector<ULONG_PTR>();
  // The list's header, then its ids; room for a few that join meanwhile.
  const std::size_t room = all + 8;
  std::vector<ULONG_PTR> storage(room + 1);
  static_assert(offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) == sizeof(ULONG_PTR));
  const auto list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(storage.size() * sizeof(ULONG_PTR)), nullptr)) {
    return std::nullopt;
  }
  return std::vector<ULONG_PTR>(storage.begin() + 1, storage.begin() + 1 + list->NumberOfProcessIdsInList);
}

// The limits every job of ours has; `most_processes`, where given, as many
// processes as may be in it at once, none joining past it.
bool set_limits(HANDLE job, std::optional<DWORD> most_processes) noexcept {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (most_processes) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit = *most_processes;
  }
  return ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
}

}  // namespace

Containment::Containment() : job_(::CreateJobObjectW(nullptr, nullptr)) {
  if (!job_) throw win32_error(::GetLastError(), "cannot create a job object");
  if (!set_limits(job_.get(), std::nullopt)) throw win32_error(::GetLastError(), "cannot set up a job object");
}

std::size_t Containment::count() const noexcept {
  const std::optional<std::vector<ULONG_PTR>> ids = process_ids(job_.get());
  if (!ids) return processes_in(job_.get());
  // The child's own console has one host; any other process counts, a
  // second console host (one a leftover started) too.
  const bool host = std::find_if(ids->begin(), ids->end(), system_console_host) != ids->end();
  return ids->size() - (host ? 1 : 0);
}

std::size_t Containment::stop() noexcept {
  // No process may join past those in it now; one that leaves makes room
  // for another, which the next look finds.
  const std::size_t now = processes_in(job_.get());
  if (now == 0) return 0;
  set_limits(job_.get(), static_cast<DWORD>(now));
  std::optional<ULONG_PTR> host;
  for (int round = 0; round < stop_rounds; ++round) {
    const std::optional<std::vector<ULONG_PTR>> ids = process_ids(job_.get());
    if (!ids) break;
    bool found_new = false;
    for (const ULONG_PTR id : *ids) {
      const auto pid = static_cast<process_id>(id);
      if (suspended_.count(pid) != 0) continue;
      // The child's console host is the system's, not the child's: one is
      // spared, as count() spares it.
      if (id == host) continue;
      if (!host && system_console_host(id)) {
        host = id;
        continue;
      }
      UniqueHandle process(::OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, static_cast<DWORD>(id)));
      // Gone meanwhile, which the next look shows; or kept from us, so ended.
      if (!process) {
        if (::GetLastError() == ERROR_INVALID_PARAMETER) continue;
        end();
        return suspended_.size();
      }
      if (NtSuspendProcess(process.get()) < 0) {
        end();
        return suspended_.size();
      }
      suspended_.emplace(pid, std::move(process));
      found_new = true;
    }
    if (!found_new) return suspended_.size();
  }
  // Processes kept joining faster than they could be stopped, or the job
  // could not be listed: ended rather than left to run on unseen.
  end();
  return suspended_.size();
}

void Containment::resume() noexcept {
  for (auto& [pid, process] : suspended_) NtResumeProcess(process.get());
  suspended_.clear();
  set_limits(job_.get(), std::nullopt);
}

void Containment::end() noexcept { ::TerminateJobObject(job_.get(), ENDED_EXIT_CODE); }

void Containment::end_and_wait() noexcept {
  // Every process, a console host too: nothing of the job outlives this.
  if (processes_in(job_.get()) == 0) return;
  end();
  // The count falls as each process goes.
  poll_until(std::chrono::steady_clock::now() + ending_bound, ending_pace, [this] { return processes_in(job_.get()) == 0; });
}

}  // namespace platform
