#pragma once

#include <chrono>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "deadline.hpp"
#include "perch.hpp"

namespace vesk {

// The sender tag of version-change rows in a perch's spool.
inline constexpr std::string_view version_change_sender = "version-change";

// What the idle hook reads from its environment, gathered once.
struct HookIdleEnvironment {
  std::optional<std::filesystem::path> home;  // nothing: no home, nothing to read or write
  std::optional<std::filesystem::path> plugin_root;
  std::string running_version;
};

HookIdleEnvironment hook_idle_environment();

enum class VersionOutcome {
  sentinel_reset,  // first install or unusable sentinel: rewritten, nothing announced
  unchanged,       // the sentinel names the running release or a newer one: no news
  notice_queued,   // the perch has the notice (now or from an earlier stop)
  left_alone,      // something failed; the sentinel stays, so a later stop tries again
};

// Compares the sentinel with the running version and, when the running
// release is newer, tells the perch once. Under the lock, in this order: the
// new sentinel is written and flushed beside the old one, and a pending
// notice (change, perch, random token) recorded beside it, so a home that
// cannot record the change queues nothing; the notice is queued with the
// token; the new sentinel is renamed into place; the pending notice is
// removed. Whichever stop of whichever session next finds a pending notice
// first finishes it: when the token is in the named perch's spool, it only
// rewrites the sentinel; otherwise the notice never arrived and goes out as
// usual. A sentinel that cannot be rewritten leaves the pending notice
// marked told, so the change is not told again.
VersionOutcome announce_version_change(const HookIdleEnvironment& env, int home_fd, const Perch& perch,
                                       const Deadline& deadline, std::ostream& err);

// The steps of an announcement that a run can die between.
enum class AnnounceStep { pending_recorded, queued, sentinel_rewritten };
// Called at each step when set; tests end the run there to play a kill.
inline void (*announce_step_probe)(AnnounceStep) = nullptr;

// The whole of one stop, waits included (the hook input, the lock, a busy
// spool): the host waits for it. Past it the stop gives up with a note and
// leaves the change to the next stop.
inline constexpr std::chrono::milliseconds stop_patience{4000};

// The Stop hook. Never writes to stdout and always returns 0: the host must
// not block on it. Problems go to `err`, one line each, a few at most.
int hook_idle(std::istream& in, std::ostream& err);
// The same, reading the hook input from `in_fd` within the stop's deadline.
int hook_idle(int in_fd, std::ostream& err);

}  // namespace vesk
