#pragma once

#include <map>
#include <optional>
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
#endif

}  // namespace platform
