#include "platform/containment.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/poll_until.hpp"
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

// How many processes are in `job`, all of them, or 0 when that cannot be asked.
std::size_t processes_in(HANDLE job) noexcept {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return info.ActiveProcesses;
}

}  // namespace

Containment::Containment() : job_(::CreateJobObjectW(nullptr, nullptr)) {
  if (!job_) throw win32_error(::GetLastError(), "cannot create a job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    throw win32_error(::GetLastError(), "cannot set up a job object");
  }
}

std::size_t Containment::count() const noexcept {
  const std::size_t all = processes_in(job_.get());
  if (all == 0) return 0;
  // The list's header, then its ids; room for a few that join meanwhile.
  const std::size_t room = all + 8;
  std::vector<ULONG_PTR> storage(room + 1);
  static_assert(offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) == sizeof(ULONG_PTR));
  const auto list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
  if (!::QueryInformationJobObject(job_.get(), JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(storage.size() * sizeof(ULONG_PTR)), nullptr)) {
    return all;
  }
  // The child's own console has one host; any other process counts, a
  // second console host (one a leftover started) too.
  const ULONG_PTR* ids = storage.data() + 1;
  const ULONG_PTR* host = std::find_if(ids, ids + list->NumberOfProcessIdsInList, system_console_host);
  return list->NumberOfProcessIdsInList - (host != ids + list->NumberOfProcessIdsInList ? 1 : 0);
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
