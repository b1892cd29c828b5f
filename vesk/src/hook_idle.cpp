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
#include "pending_notice.hpp"
#include "perch.hpp"
#include "semver.hpp"
#include "sentinel.hpp"
#include "spool.hpp"

namespace vesk {
namespace {

void announce_step(AnnounceStep step) {
  if (announce_step_probe != nullptr) announce_step_probe(step);
}

void run_hook_idle(const HookInput& input, const HookIdleEnvironment& env, const Deadline& deadline,
                   std::ostream& err) {
  if (!input.problem.empty()) {
    hook_note(err, fmt::format("{}; nothing done", input.problem));
    return;
  }
  // stop_hook_active: the host is already continuing because of a Stop hook,
  // and adding more would loop. Without a session id no perch is ours.
  if (input.stop_hook_active || !input.session_id) return;
  // Checked first, so that neither note repeats a huge version whole.
  if (const std::string problem = version_too_long(env.running_version); !problem.empty()) {
    hook_note(err, fmt::format("running version {}; nothing done", problem));
    return;
  }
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
  if (announce_version_change(env, home.fd.get(), *perch, deadline, err) == VersionOutcome::notice_queued) {
    return;
  }
  run_echo_commune(*perch, err);
}

template <typename ReadInput>
int guarded_hook_idle(ReadInput read_input, std::ostream& err) {
  const Deadline deadline(stop_patience);
  try {
    // Inside an echo commune the stop belongs to the commune: read and write nothing.
    if (env_var("VESK_ECHO_COMMUNE") == "1") return 0;
    run_hook_idle(read_input(deadline), hook_idle_environment(), deadline, err);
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
    hook_note(err, fmt::format("{} was unusable ({}); reset it to {}", path_text(sentinel_path(*env.home)),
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

// Whether the notice `pending` names reached its perch's spool. Throws
// std::runtime_error when that cannot be told.
bool pending_notice_arrived(int home_fd, const std::filesystem::path& home, const PendingNotice& pending,
                            const Deadline& deadline) {
  if (pending.told) return true;
  const std::filesystem::path veskery = veskery_dir(home);
  const Opened registry = open_dir_at(home_fd, "veskery", veskery, /*path_only=*/true);
  if (!registry.fd) {
    if (registry.absent()) return false;  // no perch at all, so no notice in one
    throw FileError(registry);
  }
  const Opened perch = open_dir_at(registry.fd.get(), pending.perch.c_str(), veskery / pending.perch, true);
  if (!perch.fd) {
    if (perch.absent()) return false;  // the perch is gone, and what it held with it
    throw FileError(perch);
  }
  return spool_holds_key(perch.fd.get(), veskery / pending.perch, pending.token, deadline.left());
}

enum class Settled {
  clear,           // nothing on its way any more: go on as usual
  told_unrecorded, // the notice is queued, but the sentinel cannot be rewritten
  gave_up,         // cannot tell what became of it: touch nothing until a later stop
};

// Finishes what a run that ended early left on its way, under the lock.
Settled settle_pending_notice(const HookIdleEnvironment& env, int home_fd, const Deadline& deadline,
                              std::ostream& err) {
  const std::filesystem::path& home = *env.home;
  PendingRead read = read_pending_notice(home_fd, home);
  switch (read.kind) {
    case PendingRead::Kind::absent:
      return Settled::clear;
    case PendingRead::Kind::unreadable:
      hook_note(err, fmt::format("{}; leaving the sentinel alone", read.problem));
      return Settled::gave_up;
    case PendingRead::Kind::malformed:
      // Not ours: it tells nothing, and a notice of ours always leaves a record of ours.
      hook_note(err, fmt::format("{}; removed it", read.problem));
      break;
    case PendingRead::Kind::valid:
      break;
  }
  PendingNotice& pending = read.notice;
  if (read.kind == PendingRead::Kind::valid) {
    try {
      pending.told = pending_notice_arrived(home_fd, home, pending, deadline);
    } catch (const std::exception& e) {
      hook_note(err, fmt::format("cannot tell whether the notice of {} -> {} reached perch {}: {}; leaving "
                                 "the sentinel alone",
                                 pending.from, pending.to, pending.perch, e.what()));
      return Settled::gave_up;
    }
  }
  if (pending.told) {
    // Only the rewrite is missing, unless the sentinel moved on since.
    const SentinelState sentinel = read_sentinel(home_fd, home);
    if (sentinel.kind == SentinelState::Kind::valid && sentinel.version == pending.from) {
      try {
        prepare_sentinel(home_fd, home, pending.to).commit();
      } catch (const std::exception& e) {
        // Known to be told from now on, whatever becomes of its spool.
        try {
          write_pending_notice(home_fd, home, pending);
        } catch (const std::exception&) {
          // The token in the spool still tells it.
        }
        hook_note(err, fmt::format("{}; the notice of {} -> {} is queued and is not queued again", e.what(),
                                   pending.from, pending.to));
        return Settled::told_unrecorded;
      }
    }
  }
  try {
    remove_pending_notice(home_fd, home);
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; leaving the sentinel alone", e.what()));
    return Settled::gave_up;
  }
  return Settled::clear;
}

}  // namespace

HookIdleEnvironment hook_idle_environment() { return {home_dir(), plugin_root(), running_version()}; }

VersionOutcome announce_version_change(const HookIdleEnvironment& env, int home_fd, const Perch& perch,
                                       const Deadline& deadline, std::ostream& err) {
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
    lock.emplace(home_fd, sentinel_lock_name, sentinel_lock_path(home), deadline.left());
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; leaving the sentinel alone", e.what()));
    return VersionOutcome::left_alone;
  }
  // Only writers hold the lock, so no temporary file now is still being written.
  remove_stale_sentinel_temp_files(home_fd);
  switch (settle_pending_notice(env, home_fd, deadline, err)) {
    case Settled::clear:
      break;
    case Settled::told_unrecorded:
    case Settled::gave_up:
      return VersionOutcome::left_alone;
  }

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
  // Rewritten while we waited (a reminder, a finished notice): counted afresh.
  if (!step || sentinel.version != first.version) {
    step = read_changelog_step(env.plugin_root, sentinel.version, env.running_version, err);
  }

  const std::string body = render_version_notice(
      {sentinel.version, env.running_version, step->step_count, step->old_date, step->new_date});
  // Ready to record the change before telling anyone: a home that cannot
  // take the new sentinel, or the record of the notice on its way, would
  // otherwise have the notice queued at every stop.
  std::optional<PreparedFile> recorded;
  PendingNotice pending{sentinel.version, env.running_version, perch.id, random_token(16)};
  try {
    recorded.emplace(prepare_sentinel(home_fd, home, env.running_version));
    write_pending_notice(home_fd, home, pending);
    announce_step(AnnounceStep::pending_recorded);
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; nothing queued, the notice comes at the first stop that can record it",
                               e.what()));
    return VersionOutcome::left_alone;
  }
  try {
    queue_message(perch.dir_fd.get(), perch.dir, version_change_sender, perch.id, body, pending.token,
                  deadline.left());
  } catch (const SpoolError& e) {
    // The record stays: whether the spool took the notice after all, the
    // next stop learns from the spool itself.
    hook_note(err, fmt::format("could not queue the version notice for perch {}: {}; it comes at "
                               "the next stop",
                               perch.id, e.what()));
    return VersionOutcome::left_alone;
  }
  announce_step(AnnounceStep::queued);
  try {
    recorded->commit();
  } catch (const std::exception& e) {
    pending.told = true;
    try {
      write_pending_notice(home_fd, home, pending);
    } catch (const std::exception&) {
      // The token in the spool still tells it.
    }
    hook_note(err, fmt::format("{}; the notice is queued and is not queued again", e.what()));
    return VersionOutcome::notice_queued;
  }
  announce_step(AnnounceStep::sentinel_rewritten);
  try {
    remove_pending_notice(home_fd, home);
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; it is settled at a later stop", e.what()));
  }
  return VersionOutcome::notice_queued;
}

int hook_idle(std::istream& in, std::ostream& err) {
  return guarded_hook_idle([&](const Deadline&) { return read_hook_input(in); }, err);
}

int hook_idle(int in_fd, std::ostream& err) {
  return guarded_hook_idle([&](const Deadline& deadline) { return read_hook_input(in_fd, deadline.left()); },
                           err);
}

}  // namespace vesk
