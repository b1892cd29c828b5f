#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_id.hpp"

// The system's table of processes, as far as /proc shows it: who is whose
// parent, in which group and session, and in which state. Where there is no
// /proc, there is no table.
namespace platform {

struct ProcessEntry {
  process_id parent;
  process_id group;
  process_id session;
  char state;  // as /proc/<pid>/stat gives it: 'R', 'S', 'T', 'Z', ...
};

#ifndef _WIN32
// One line of /proc/<pid>/stat: "pid (comm) state ppid pgrp session ...";
// comm may hold blanks and parentheses, so the fields start after the last ')'.
bool parse_stat(std::string_view line, ProcessEntry& entry);

// Every process the system lists, or nothing where there is no /proc.
std::optional<std::map<process_id, ProcessEntry>> process_table();

// The children of `pid`, as each of its threads lists them
// (/proc/<pid>/task/<tid>/children), or nothing where the kernel lists none.
// A few small files: quick enough to follow a process that forks and exits
// faster than the whole table can be read. Never throws for a process that
// ends meanwhile.
std::optional<std::vector<process_id>> children_of(process_id pid);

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
