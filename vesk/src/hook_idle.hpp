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
  std::filesystem::path home;
  std::optional<std::filesystem::path> plugin_root;
  std::string running_version;
};

HookIdleEnvironment hook_idle_environment();

enum class VersionOutcome {
  sentinel_reset,  // first install or unusable sentinel: rewritten, nothing announced
  unchanged,       // the sentinel already names the running version
  notice_queued,   // the perch has the notice and the sentinel names the running version
  left_alone,      // something failed; the sentinel stays, so the next stop tries again
};

// Compares the sentinel with the running version and, on a change, queues the
// notice in the perch's spool before rewriting the sentinel: a crash between
// the two repeats the notice rather than losing it.
VersionOutcome announce_version_change(const HookIdleEnvironment& env, const Perch& perch,
                                       std::ostream& err);

// The Stop hook. Never writes to stdout and always returns 0: the host must
// not block on it. Problems go to `err`, one line each.
int hook_idle(std::istream& in, std::ostream& err);

}  // namespace vesk
