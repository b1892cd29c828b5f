#pragma once

#include <mutex>

#include "platform/process_id.hpp"

// The children started and not yet reaped, kept once for both systems'
// process trees (testkit/process_tree.hpp has the public calls). What a
// system keeps beside a running child it keeps itself, under the same lock.
namespace testkit::running_children {

// The lock lock_running_children() takes.
std::mutex& mutex() noexcept;
// With the lock held.
bool empty() noexcept;
bool contains(platform::process_id pid) noexcept;

// Each system's own part, called with the lock held: what was kept beside
// `pid` once it is reaped, and how `signal` reaches a running child and all
// it started.
void child_reaped(platform::process_id pid) noexcept;
void signal_child(platform::process_id pid, int signal) noexcept;

}  // namespace testkit::running_children
