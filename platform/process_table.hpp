#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_id.hpp"
#ifdef _WIN32
#include <windows.h>

#include <functional>

#include "platform/unique_handle.hpp"
#endif

// The system's table of processes: who is whose parent and, on POSIX, in
// which group and session and in which state, as /proc shows it (where there
// is no /proc, there is no table). On Windows, as a Toolhelp snapshot shows
// it, with when each process began: Windows keeps the id of the process that
// started one after that process has ended and its id gone to another, so a
// parent is one only if it began no later than its child.
namespace platform {

struct ProcessEntry {
  process_id parent;
#ifdef _WIN32
  // When it began, as FILETIME counts (100 ns since 1601); 0 when it is kept from us.
  std::uint64_t started;
#else
  process_id group;
  process_id session;
  char state;  // as /proc/<pid>/stat gives it: 'R', 'S', 'T', 'Z', ...
#endif
};

// Every process the system lists, or nothing where it lists none. On
// Windows a process that ends while the table is read is left out of it.
std::optional<std::map<process_id, ProcessEntry>> process_table();

// The children of `pid`. On POSIX as each of its threads lists them
// (/proc/<pid>/task/<tid>/children), or nothing where the kernel lists none:
// a few small files, quick enough to follow a process that forks and exits
// faster than the whole table can be read. On Windows the processes that
// name it their parent and began no earlier than it did, or nothing when
// `pid` is not running or it or one that names it is kept from us, so that
// which are its children cannot be told. Never throws for a process that
// ends meanwhile.
std::optional<std::vector<process_id>> children_of(process_id pid);

#ifdef _WIN32
// children_of(pid) as `table` shows it.
std::optional<std::vector<process_id>> children_in(const std::map<process_id, ProcessEntry>& table, process_id pid);

// When the process `pid` began, as ProcessEntry::started counts; 0 when it
// cannot be read. Its id stays its own while a handle to it is held.
std::uint64_t start_time(process_id pid) noexcept;

// A process held open to be queried and ended, so that its id cannot go to
// another while it is held.
struct HeldProcess {
  process_id pid = 0;
  UniqueHandle handle;
};

// The children of this process begun no earlier than `since` that are in none of
// `jobs`, and all begun under them, as the table shows them now: each held,
// and shown by its handle to be the process listed. Those `skip` names are
// left out, with what they started, and so is one kept from us, which could
// not be ended either. Nothing when the table cannot be read.
std::optional<std::vector<HeldProcess>> started_under_us(std::uint64_t since, const std::vector<HANDLE>& jobs,
                                                        const std::function<bool(process_id)>& skip);
#endif

#ifndef _WIN32
// One line of /proc/<pid>/stat: "pid (comm) state ppid pgrp session ...";
// comm may hold blanks and parentheses, so the fields start after the last ')'.
bool parse_stat(std::string_view line, ProcessEntry& entry);

// /proc/<pid>/stat read and parsed, or nothing when it cannot be (one that
// has ended included).
std::optional<ProcessEntry> entry_of(process_id pid) noexcept;

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read.
char state_of(process_id pid);

// A name for a process that means the same to a reader in another PID
// namespace: "<pid>@<inode of our PID namespace>", `pid` as numbered in our
// own namespace; the pid alone where the namespace cannot be read.
std::string process_name(process_id pid);
struct ProcessName {
  process_id pid = 0;
  std::uint64_t pid_namespace = 0;  // 0: not named
};
std::optional<ProcessName> parse_process_name(std::string_view name);
// The inode of our PID namespace, 0 when it cannot be read.
std::uint64_t own_pid_namespace() noexcept;
// Whether any process runs in the PID namespace `inode` of a user
// namespace we made, as /proc shows it; nothing when /proc cannot be read.
std::optional<bool> pid_namespace_in_use(std::uint64_t inode);
process_id child_pid_in_proc(process_id parent, process_id child);
#endif

}  // namespace platform
