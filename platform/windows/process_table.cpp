#include "platform/process_table.hpp"

#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "platform/unique_handle.hpp"

namespace platform {
namespace {

std::uint64_t ticks(const FILETIME& time) noexcept {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::uint64_t began(HANDLE process) noexcept {
  FILETIME created{}, exited{}, kernel{}, user{};
  return ::GetProcessTimes(process, &created, &exited, &kernel, &user) ? ticks(created) : 0;
}

// When `pid` began; 0 when it is kept from us, nothing when it is gone.
std::optional<std::uint64_t> start_of(DWORD pid) noexcept {
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    if (::GetLastError() == ERROR_INVALID_PARAMETER) return std::nullopt;  // no such process
    return 0;
  }
  return began(process.get());
}

bool in_any(HANDLE process, const std::vector<HANDLE>& jobs) noexcept {
  for (const HANDLE job : jobs) {
    BOOL in = FALSE;
    if (::IsProcessInJob(process, job, &in) && in) return true;
  }
  return false;
}

}  // namespace

std::uint64_t start_time(process_id pid) noexcept { return start_of(pid).value_or(0); }

std::optional<std::map<process_id, ProcessEntry>> process_table() {
  // An id opened after the snapshot may have gone to a process begun since:
  // that one is not the process listed, which has ended.
  FILETIME before{};
  ::GetSystemTimeAsFileTime(&before);
  const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snapshot.get(), &entry)) return std::nullopt;
  std::map<process_id, ProcessEntry> table;
  do {
    const std::optional<std::uint64_t> started = start_of(entry.th32ProcessID);
    if (!started || *started > ticks(before)) continue;
    table.emplace(entry.th32ProcessID, ProcessEntry{entry.th32ParentProcessID, *started});
  } while (::Process32NextW(snapshot.get(), &entry));
  return table;
}

std::optional<std::vector<process_id>> children_in(const std::map<process_id, ProcessEntry>& table, process_id pid) {
  const auto parent = table.find(pid);
  if (parent == table.end() || parent->second.started == 0) return std::nullopt;
  std::vector<process_id> children;
  for (const auto& [child, entry] : table) {
    // The idle process names itself its parent.
    if (entry.parent != pid || child == pid) continue;
    if (entry.started == 0) return std::nullopt;
    // Begun before `pid`: its parent was an earlier holder of the id.
    if (entry.started >= parent->second.started) children.push_back(child);
  }
  return children;
}

std::optional<std::vector<HeldProcess>> started_under_us(std::uint64_t since, const std::vector<HANDLE>& jobs,
                                                        const std::function<bool(process_id)>& skip) {
  const process_id parent = ::GetCurrentProcessId();
  const auto table = process_table();
  if (!table) return std::nullopt;
  const auto own = table->find(parent);
  if (own == table->end() || own->second.started == 0) return std::nullopt;
  std::vector<HeldProcess> found;
  // Each parent with the time its children must have begun by: a process
  // begun earlier names an earlier holder of the id.
  std::deque<std::pair<process_id, std::uint64_t>> parents{{parent, std::max(since, own->second.started)}};
  for (; !parents.empty(); parents.pop_front()) {
    const auto [under, earliest] = parents.front();
    for (const auto& [pid, entry] : *table) {
      // One kept from us cannot be told a child, nor ended; it hides no other.
      if (entry.parent != under || pid == under || entry.started == 0 || entry.started < earliest || skip(pid)) {
        continue;
      }
      // Whether it is in a job: Wine answers only with the full query right.
      UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
      // Gone, or its id taken by another since the table was read.
      if (!process || began(process.get()) != entry.started) continue;
      if (under == parent && in_any(process.get(), jobs)) continue;
      found.push_back({pid, std::move(process)});
      parents.emplace_back(pid, entry.started);
    }
  }
  return found;
}

std::optional<std::vector<process_id>> children_of(process_id pid) {
  const auto table = process_table();
  if (!table) return std::nullopt;
  return children_in(*table, pid);
}

}  // namespace platform
