#include "platform/process_table.hpp"

#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include "platform/unique_handle.hpp"

namespace platform {
namespace {

std::uint64_t ticks(const FILETIME& time) noexcept {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// When `pid` began; 0 when it is kept from us, nothing when it is gone.
std::optional<std::uint64_t> start_of(DWORD pid) noexcept {
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    if (::GetLastError() == ERROR_INVALID_PARAMETER) return std::nullopt;  // no such process
    return 0;
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return 0;
  return ticks(created);
}

}  // namespace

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

std::optional<std::vector<process_id>> children_of(process_id pid) {
  const auto table = process_table();
  if (!table) return std::nullopt;
  return children_in(*table, pid);
}

}  // namespace platform
