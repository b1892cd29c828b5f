#pragma once

#include <windows.h>

#include "platform/process_id.hpp"

// Each child runs in a job object of its own, which every process it starts
// joins too; the job is how its leftovers are found and ended.
namespace testkit::jobs {

// With lock_running_children() held, as the child is registered: the job of
// the child `pid`, until its owner is gone. The handle stays the owner's.
void add(platform::process_id pid, HANDLE job);
void remove(platform::process_id pid) noexcept;

// How many processes run in `job`, but the system's host of the child's own
// console, or 0 when that cannot be asked.
std::size_t active_processes(HANDLE job) noexcept;

// Ends every process in `job` and waits (a few seconds at most) until none is left.
void end_all(HANDLE job) noexcept;

}  // namespace testkit::jobs
