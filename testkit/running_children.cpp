/*
 * Tracks running children in one set under one mutex: adding expects the caller to hold the lock
 * already, while removing, signalling and the public queries take it themselves and so must not be
 * called with it held.
 */
#include "testkit/running_children.hpp"

#include <set>

#include "platform/poll_until.hpp"

#include "testkit/process_tree.hpp"

namespace testkit {
namespace {

std::set<platform::process_id> running;  // guarded by running_children::mutex()

}  // namespace

namespace running_children {

std::mutex& mutex() noexcept {
  static std::mutex guard;
  return guard;
}

bool empty() noexcept { return running.empty(); }
bool contains(platform::process_id pid) noexcept { return running.contains(pid); }

}  // namespace running_children

std::unique_lock<std::mutex> lock_running_children() { return std::unique_lock<std::mutex>(running_children::mutex()); }

void add_running_child(platform::process_id pid) { running.insert(pid); }

void remove_running_child(platform::process_id pid) noexcept {
  const std::lock_guard lock(running_children::mutex());
  // Only a pid still in the set has its system's record dropped, so a second removal does nothing.
  if (running.erase(pid) != 0) running_children::child_reaped(pid);
}

void signal_running_children(int signal) noexcept {
  const std::lock_guard lock(running_children::mutex());
  for (const platform::process_id pid : running) running_children::signal_child(pid, signal);
}

bool any_running_child() noexcept {
  const std::lock_guard lock(running_children::mutex());
  return !running.empty();
}

bool await_running_children() noexcept {
  // Each check takes the lock and releases it again, so that owners can remove their children
  // between polls.
  return platform::poll_until(std::chrono::steady_clock::now() + TERMINATION_GRACE,
                              platform::every(std::chrono::milliseconds(10)), [] { return !any_running_child(); });
}

}  // namespace testkit
