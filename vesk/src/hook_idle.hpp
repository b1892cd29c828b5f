#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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
// release is newer, tells the perch once. The new sentinel is written and flushed beside the old one
// first, so a home that cannot record the change queues nothing; then the
// notice is queued together with a key naming this very sentinel file, and
// only then the new sentinel is renamed into place. A run that dies or fails
// between queueing and the rename leaves the old sentinel, and the next stop
// finds its key in the spool and only completes the rename.
VersionOutcome announce_version_change(const HookIdleEnvironment& env, int home_fd, const Perch& perch,
                                       std::ostream& err);

// The Stop hook. Never writes to stdout and always returns 0: the host must
// not block on it. Problems go to `err`, one line each.
int hook_idle(std::istream& in, std::ostream& err);
// The same, reading the hook input from `in_fd` for at most a few seconds.
int hook_idle(int in_fd, std::ostream& err);

}  // namespace vesk
