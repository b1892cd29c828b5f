#include "hook_idle.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "atomic_file.hpp"
#include "changelog.hpp"
#include "echo_commune.hpp"
#include "environment.hpp"
#include "file_at.hpp"
#include "file_lock.hpp"
#include "hook_input.hpp"
#include "hook_note.hpp"
#include "notice.hpp"
#include "semver.hpp"
#include "sentinel.hpp"
#include "spool.hpp"

namespace vesk {
namespace {

void run_hook_idle(const HookInput& input, const HookIdleEnvironment& env, std::ostream& err) {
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
  if (!env.home) {
    hook_note(err, fmt::format("{}; nothing done", no_home_problem));
    return;
  }
  // Everything below the home is opened relative to this descriptor.
  const Opened home = open_dir(*env.home);
  if (!home.fd) {
    // No home yet: no perch either, so nothing to tell.
    if (!home.absent()) hook_note(err, fmt::format("{}; nothing done", home.problem));
    return;
  }
  const std::optional<Perch> perch = resolve_perch(home.fd.get(), *env.home, *input.session_id, err);
  if (!perch) return;  // no perch of ours to tell, so the change stays unannounced

  // The notice takes this stop; the echo commune would talk over it.
  if (announce_version_change(env, home.fd.get(), *perch, err) == VersionOutcome::notice_queued) return;
  run_echo_commune(*perch, err);
}

template <typename ReadInput>
int guarded_hook_idle(ReadInput read_input, std::ostream& err) {
  // Inside an echo commune the stop belongs to the commune: read and write nothing.
  if (env_var("VESK_ECHO_COMMUNE") == "1") return 0;
  try {
    run_hook_idle(read_input(), hook_idle_environment(), err);
  } catch (const std::exception& e) {
    hook_note(err, e.what());
  } catch (...) {
    hook_note(err, "unexpected failure");
  }
  return 0;
}

// Resets an absent or unusable sentinel to the running version, under the lock.
VersionOutcome reset_sentinel(const HookIdleEnvironment& env, int home_fd, const SentinelState& sentinel,
                              std::ostream& err) {
  if (sentinel.kind == SentinelState::Kind::malformed) {
    // The problem only; the content itself may be anything and is not repeated.
    hook_note(err, fmt::format("{} was unusable ({}); reset it to {}", sentinel_path(*env.home).string(),
                               sentinel.problem, env.running_version));
  }
  try {
    prepare_sentinel(home_fd, *env.home, env.running_version).commit();
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; it is reset at a later stop", e.what()));
    return VersionOutcome::left_alone;
  }
  return VersionOutcome::sentinel_reset;
}

}  // namespace

HookIdleEnvironment hook_idle_environment() { return {home_dir(), plugin_root(), running_version()}; }

VersionOutcome announce_version_change(const HookIdleEnvironment& env, int home_fd, const Perch& perch,
                                       std::ostream& err) {
  const std::filesystem::path& home = *env.home;
  // A settled install, every stop of every session, ends here: no lock taken,
  // nothing written. Only a newer release is news: a rollback or a rebuild of
  // the same release (build metadata only) keeps the sentinel as it is.
  const SentinelState first = read_sentinel(home_fd, home);
  if (first.kind == SentinelState::Kind::valid && !is_newer(env.running_version, first.version)) {
    return VersionOutcome::unchanged;
  }
  // Read before the lock: nothing that may take long happens while others wait.
  std::optional<ChangelogStep> step;
  if (first.kind == SentinelState::Kind::valid) {
    step = read_changelog_step(env.plugin_root, first.version, env.running_version, err);
  }

  std::optional<FileLock> lock;
  try {
    lock.emplace(home_fd, sentinel_lock_name, sentinel_lock_path(home), sentinel_lock_patience);
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; leaving the sentinel alone", e.what()));
    return VersionOutcome::left_alone;
  }
  // Only writers hold the lock, so no temporary file now is still being written.
  remove_stale_temp_files(home_fd, sentinel_path(home).filename().string());

  // Looked at again under the lock: another run may have announced meanwhile.
  const SentinelState sentinel = read_sentinel(home_fd, home);
  switch (sentinel.kind) {
    case SentinelState::Kind::unreadable:
      hook_note(err, fmt::format("{}; leaving the sentinel alone", sentinel.problem));
      return VersionOutcome::left_alone;
    case SentinelState::Kind::malformed:
    case SentinelState::Kind::absent:
      return reset_sentinel(env, home_fd, sentinel, err);
    case SentinelState::Kind::valid:
      break;
  }
  if (!is_newer(env.running_version, sentinel.version)) return VersionOutcome::unchanged;
  if (!step || sentinel.version != first.version) {
    // Rewritten while we waited (a reminder): counted afresh at the next stop.
    hook_note(err, fmt::format("{} changed while waiting for the lock; the notice comes at the next stop",
                               sentinel_path(home).string()));
    return VersionOutcome::left_alone;
  }

  const std::string body = render_version_notice(
      {sentinel.version, env.running_version, step->step_count, step->old_date, step->new_date});
  // Ready to record the change before telling anyone: a home that cannot
  // take the new sentinel would otherwise have the notice queued at every stop.
  std::optional<PreparedFile> recorded;
  try {
    recorded.emplace(prepare_sentinel(home_fd, home, env.running_version));
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; nothing queued, the notice comes at the first stop that can record it",
                               e.what()));
    return VersionOutcome::left_alone;
  }
  try {
    const std::string once_key =
        fmt::format("{} {} -> {}", sentinel.identity, sentinel.version, env.running_version);
    queue_message(perch.dir_fd.get(), perch.dir, version_change_sender, perch.id, body, once_key);
  } catch (const SpoolError& e) {
    hook_note(err, fmt::format("could not queue the version notice for perch {}: {}; it comes at "
                               "the next stop",
                               perch.id, e.what()));
    return VersionOutcome::left_alone;
  }
  try {
    recorded->commit();
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; the notice is queued and is not queued again", e.what()));
  }
  return VersionOutcome::notice_queued;
}

int hook_idle(std::istream& in, std::ostream& err) {
  return guarded_hook_idle([&] { return read_hook_input(in); }, err);
}

int hook_idle(int in_fd, std::ostream& err) {
  return guarded_hook_idle([&] { return read_hook_input(in_fd, hook_input_patience); }, err);
}

}  // namespace vesk
