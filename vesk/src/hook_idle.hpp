#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "atomic_file.hpp"
#include "changelog.hpp"
#include "deadline.hpp"
#include "hook_input.hpp"
#include "notice.hpp"
#include "perch.hpp"
#include "sentinel.hpp"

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

// Where a stop ended.
enum class StopOutcome {
  guarded,         // a guard kept the stop out: nothing read or written
  no_perch,        // no perch of ours (no session id, none resolved, no home yet): nothing to tell
  sentinel_reset,  // first install or unusable sentinel: rewritten, nothing announced
  unchanged,       // the sentinel names the running release or a newer one: no news
  notice_queued,   // the perch has the notice (now or from an earlier stop)
  left_alone,      // something failed; the sentinel stays, so a later stop tries again
};

struct HookSteps;

// What a stop works on once its perch is known.
struct Stop {
  const HookSteps& steps;
  const HookIdleEnvironment& env;
  int home_fd;  // holds *env.home open
  const Perch& perch;
  const Deadline& deadline;
  std::ostream& err;
};

// The steps of one stop, each replaceable; hook_steps() gives vesk's own.
// The flow between them (guards, lock, order of writes, once-record) stays
// in run_stop, so a test double that replaces one step to play a regression
// is vesk in everything else.
struct HookSteps {
  // The hook input, within the stop's deadline.
  std::function<HookInput(const Deadline&)> read_input;
  // True: the stop belongs to an echo commune; read and write nothing.
  std::function<bool()> echo_commune_guard;
  // True: the host already continues because of a Stop hook, and more would loop.
  std::function<bool(const HookInput&)> stop_hook_guard;
  std::function<std::optional<Perch>(int home_fd, const std::filesystem::path& home, std::string_view session_id,
                                     std::ostream& err)>
      resolve_perch;
  // Whether `running` is news against the sentinel's `last_seen`.
  std::function<bool(std::string_view running, std::string_view last_seen)> is_news;
  std::function<ChangelogStep(const Stop&, std::string_view old_version)> count_steps;
  std::function<std::string(const VersionNotice&)> render_notice;
  // The new sentinel naming `version`, written beside the old one but not in place.
  std::function<PreparedFile(const Stop&, const std::string& version)> prepare_sentinel;
  // Queues `body` in the perch's spool once for `once_key`. Throws SpoolError.
  std::function<void(const Stop&, std::string_view body, std::string_view once_key)> queue_notice;
  // Puts a prepared sentinel in place once the change is told.
  std::function<void(const Stop&, PreparedFile& sentinel)> rewrite_sentinel;
  // An absent or unusable sentinel, under the lock.
  std::function<StopOutcome(const Stop&, const SentinelState& sentinel)> reset_sentinel;
  // Asks a live perch's psyche partner for more; skipped after a notice.
  std::function<void(const Stop&)> echo_commune;
};

// vesk's own steps, reading the hook input from `in_fd`.
HookSteps hook_steps(int in_fd);

// Compares the sentinel with the running version and, when their releases
// differ (a rollback too), tells the perch once. Under the lock, in this order: the
// new sentinel is written and flushed beside the old one, and a pending
// notice (change, perch, random token) recorded beside it, so a home that
// cannot record the change queues nothing; the notice is queued with the
// token; the new sentinel is renamed into place; the pending notice is
// removed. Whichever stop of whichever session next finds a pending notice
// first finishes it: when the token is in the named perch's spool, it only
// rewrites the sentinel; otherwise the notice never arrived and goes out as
// usual. A sentinel that cannot be rewritten leaves the pending notice
// marked told, so the change is not told again.
StopOutcome announce_version_change(const Stop& stop);

// The steps of an announcement that a run can die between.
enum class AnnounceStep { pending_recorded, queued, sentinel_rewritten };
// Called at each step when set; tests end the run there to play a kill.
inline void (*announce_step_probe)(AnnounceStep) = nullptr;

// The whole of one stop, waits included (the hook input, the lock, a busy
// spool): the host waits for it. Past it the stop gives up with a note and
// leaves the change to the next stop.
inline constexpr std::chrono::milliseconds stop_patience{4000};

// One stop through `steps`. Never throws and never writes to stdout.
// Problems go to `err`, one line each, a few at most.
StopOutcome run_stop(const HookSteps& steps, std::ostream& err);

// The Stop hook. Never writes to stdout and always returns 0: the host must
// not block on it. Problems go to `err`, one line each, a few at most.
int hook_idle(std::istream& in, std::ostream& err);
// The same, reading the hook input from `in_fd` within the stop's deadline.
int hook_idle(int in_fd, std::ostream& err);

}  // namespace vesk
