#include "hook_idle.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "changelog.hpp"
#include "echo_commune.hpp"
#include "environment.hpp"
#include "file_lock.hpp"
#include "hook_input.hpp"
#include "hook_note.hpp"
#include "notice.hpp"
#include "semver.hpp"
#include "sentinel.hpp"
#include "spool.hpp"

namespace vesk {
namespace {

void run_hook_idle(std::istream& in, const HookIdleEnvironment& env, std::ostream& err) {
  const HookInput input = read_hook_input(in);
  if (!input.problem.empty()) {
    hook_note(err, fmt::format("{}; nothing done", input.problem));
    return;
  }
  // stop_hook_active: the host is already continuing because of a Stop hook,
  // and adding more would loop. Without a session id no perch is ours.
  if (input.stop_hook_active || !input.session_id) return;
  if (!is_semver(env.running_version)) {
    hook_note(err, fmt::format("running version '{}' is not a semantic version; nothing done",
                               env.running_version));
    return;
  }
  const std::optional<Perch> perch = resolve_perch(env.home, *input.session_id, err);
  if (!perch) return;  // no perch of ours to tell, so the change stays unannounced

  // The notice takes this stop; the echo commune would talk over it.
  if (announce_version_change(env, *perch, err) == VersionOutcome::notice_queued) return;
  if (auto psyche = psyche_partner_dir(env.home, *perch)) run_echo_commune(*psyche);
}

}  // namespace

HookIdleEnvironment hook_idle_environment() { return {home_dir(), plugin_root(), running_version()}; }

VersionOutcome announce_version_change(const HookIdleEnvironment& env, const Perch& perch,
                                       std::ostream& err) {
  // A settled install, every stop of every session, ends here: no lock taken,
  // nothing written. Only a newer release is news: a rollback or a rebuild of
  // the same release (build metadata only) keeps the sentinel as it is.
  if (const SentinelState first = read_sentinel(env.home);
      first.kind == SentinelState::Kind::valid && !is_newer(env.running_version, first.version)) {
    return VersionOutcome::unchanged;
  }
  std::optional<FileLock> lock;
  try {
    lock.emplace(sentinel_lock_path(env.home), sentinel_lock_patience);
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; leaving the sentinel alone", e.what()));
    return VersionOutcome::left_alone;
  }
  // Looked at again under the lock: another run may have announced meanwhile.
  const SentinelState sentinel = read_sentinel(env.home);
  switch (sentinel.kind) {
    case SentinelState::Kind::unreadable:
      hook_note(err, fmt::format("{}; leaving the sentinel alone", sentinel.problem));
      return VersionOutcome::left_alone;
    case SentinelState::Kind::malformed:
      // The problem only; the content itself may be anything and is not repeated.
      hook_note(err, fmt::format("{} was unusable ({}); reset it to {}",
                                 sentinel_path(env.home).string(), sentinel.problem,
                                 env.running_version));
      [[fallthrough]];
    case SentinelState::Kind::absent:
      write_sentinel(env.home, env.running_version);
      return VersionOutcome::sentinel_reset;
    case SentinelState::Kind::valid:
      break;
  }
  if (!is_newer(env.running_version, sentinel.version)) return VersionOutcome::unchanged;

  const ChangelogStep step =
      read_changelog_step(env.plugin_root, sentinel.version, env.running_version, err);
  const std::string body = render_version_notice(
      {sentinel.version, env.running_version, step.step_count, step.old_date, step.new_date});
  try {
    queue_message(spool_path(perch.dir), version_change_sender, perch.id, body);
  } catch (const SpoolError& e) {
    hook_note(err, fmt::format("could not queue the version notice for perch {}: {}; it comes at "
                               "the next stop",
                               perch.id, e.what()));
    return VersionOutcome::left_alone;
  }
  write_sentinel(env.home, env.running_version);
  return VersionOutcome::notice_queued;
}

int hook_idle(std::istream& in, std::ostream& err) {
  // Inside an echo commune the stop belongs to the commune: read and write nothing.
  if (env_var("VESK_ECHO_COMMUNE") == "1") return 0;
  try {
    run_hook_idle(in, hook_idle_environment(), err);
  } catch (const std::exception& e) {
    hook_note(err, e.what());
  } catch (...) {
    hook_note(err, "unexpected failure");
  }
  return 0;
}

}  // namespace vesk
