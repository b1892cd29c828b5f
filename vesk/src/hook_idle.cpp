#include "hook_idle.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "atomic_file.hpp"
#include "changelog.hpp"
#include "echo_commune.hpp"
#include "settings.hpp"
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

StopOutcome run_hook_idle(const HookSteps& steps, const HookInput& input, const HookIdleEnvironment& env,
                          const Deadline& deadline, std::ostream& err) {
  if (!input.problem.empty()) {
    hook_note(err, fmt::format("{}; nothing done", input.problem));
    return StopOutcome::left_alone;
  }
  if (steps.stop_hook_guard(input)) return StopOutcome::guarded;
  // Without a session id no perch is ours.
  if (!input.session_id) return StopOutcome::no_perch;
  // Checked first, so that neither note repeats a huge version whole.
  if (const std::string problem = version_too_long(env.running_version); !problem.empty()) {
    hook_note(err, fmt::format("running version {}; nothing done", problem));
    return StopOutcome::left_alone;
  }
  if (!is_semver(env.running_version)) {
    hook_note(err, fmt::format("running version '{}' is not a semantic version; nothing done",
                               env.running_version));
    return StopOutcome::left_alone;
  }
  if (!env.home) {
    hook_note(err, fmt::format("{}; nothing done", no_home_problem));
    return StopOutcome::left_alone;
  }
  // Everything below the home is opened relative to this descriptor.
  const Opened home = open_dir(*env.home);
  if (!home.fd) {
    // No home yet: no perch either, so nothing to tell.
    if (home.absent()) return StopOutcome::no_perch;
    hook_note(err, fmt::format("{}; nothing done", home.problem));
    return StopOutcome::left_alone;
  }
  const std::optional<Perch> perch = steps.resolve_perch(home.fd.get(), *env.home, *input.session_id, err);
  if (!perch) return StopOutcome::no_perch;  // no perch of ours to tell, so the change stays unannounced

  const Stop stop{steps, env, home.fd.get(), *perch, deadline, err};
  const StopOutcome outcome = announce_version_change(stop);
  // The notice takes this stop; the echo commune would talk over it.
  if (outcome != StopOutcome::notice_queued) steps.echo_commune(stop);
  return outcome;
}

// Resets an absent or unusable sentinel to the running version, under the lock.
StopOutcome reset_sentinel(const Stop& stop, const SentinelState& sentinel) {
  const HookIdleEnvironment& env = stop.env;
  if (sentinel.kind == SentinelState::Kind::malformed) {
    // The problem only; the content itself may be anything and is not repeated.
    hook_note(stop.err, fmt::format("{} was unusable ({}); reset it to {}", path_text(sentinel_path(*env.home)),
                                    sentinel.problem, env.running_version));
  }
  try {
    stop.steps.prepare_sentinel(stop, env.running_version).commit();
  } catch (const std::exception& e) {
    hook_note(stop.err, fmt::format("{}; it is reset at a later stop", e.what()));
    return StopOutcome::left_alone;
  }
  return StopOutcome::sentinel_reset;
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
Settled settle_pending_notice(const Stop& stop) {
  const std::filesystem::path& home = *stop.env.home;
  const int home_fd = stop.home_fd;
  std::ostream& err = stop.err;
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
      pending.told = pending_notice_arrived(home_fd, home, pending, stop.deadline);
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
        PreparedFile rewritten = stop.steps.prepare_sentinel(stop, pending.to);
        stop.steps.rewrite_sentinel(stop, rewritten);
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

StopOutcome announce_version_change(const Stop& stop) {
  const HookSteps& steps = stop.steps;
  const HookIdleEnvironment& env = stop.env;
  const std::filesystem::path& home = *env.home;
  const int home_fd = stop.home_fd;
  std::ostream& err = stop.err;
  // A settled install, every stop of every session, ends here: no lock taken,
  // nothing written. Any change of release is news, a rollback too; a rebuild
  // of the same release (build metadata only) keeps the sentinel as it is.
  const SentinelState first = read_sentinel(home_fd, home);
  if (first.kind == SentinelState::Kind::valid && !steps.is_news(env.running_version, first.version)) {
    return StopOutcome::unchanged;
  }
  // Read before the lock: nothing that may take long happens while others wait.
  std::optional<ChangelogStep> step;
  if (first.kind == SentinelState::Kind::valid) step = steps.count_steps(stop, first.version);

  std::optional<FileLock> lock;
  try {
    lock.emplace(home_fd, sentinel_lock_name, sentinel_lock_path(home), stop.deadline.left());
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; leaving the sentinel alone", e.what()));
    return StopOutcome::left_alone;
  }
  // Only writers hold the lock, so no temporary file now is still being written.
  remove_stale_sentinel_temp_files(home_fd);
  switch (settle_pending_notice(stop)) {
    case Settled::clear:
      break;
    case Settled::told_unrecorded:
    case Settled::gave_up:
      return StopOutcome::left_alone;
  }

  // Looked at again under the lock: another run may have announced meanwhile.
  const SentinelState sentinel = read_sentinel(home_fd, home);
  switch (sentinel.kind) {
    case SentinelState::Kind::unreadable:
      hook_note(err, fmt::format("{}; leaving the sentinel alone", sentinel.problem));
      return StopOutcome::left_alone;
    case SentinelState::Kind::malformed:
    case SentinelState::Kind::absent:
      return steps.reset_sentinel(stop, sentinel);
    case SentinelState::Kind::valid:
      break;
  }
  if (!steps.is_news(env.running_version, sentinel.version)) return StopOutcome::unchanged;
  // Rewritten while we waited (a reminder, a finished notice): counted afresh.
  if (!step || sentinel.version != first.version) step = steps.count_steps(stop, sentinel.version);

  const std::string body = steps.render_notice(
      {sentinel.version, env.running_version, step->step_count, step->old_date, step->new_date});
  // Ready to record the change before telling anyone: a home that cannot
  // take the new sentinel, or the record of the notice on its way, would
  // otherwise have the notice queued at every stop.
  std::optional<PreparedFile> recorded;
  PendingNotice pending{sentinel.version, env.running_version, stop.perch.id, random_token(16)};
  try {
    recorded.emplace(steps.prepare_sentinel(stop, env.running_version));
    write_pending_notice(home_fd, home, pending);
    announce_step(AnnounceStep::pending_recorded);
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; nothing queued, the notice comes at the first stop that can record it",
                               e.what()));
    return StopOutcome::left_alone;
  }
  try {
    steps.queue_notice(stop, body, pending.token);
  } catch (const SpoolError& e) {
    // The record stays: whether the spool took the notice after all, the
    // next stop learns from the spool itself.
    hook_note(err, fmt::format("could not queue the version notice for perch {}: {}; it comes at "
                               "the next stop",
                               stop.perch.id, e.what()));
    return StopOutcome::left_alone;
  }
  announce_step(AnnounceStep::queued);
  try {
    steps.rewrite_sentinel(stop, *recorded);
  } catch (const std::exception& e) {
    pending.told = true;
    try {
      write_pending_notice(home_fd, home, pending);
    } catch (const std::exception&) {
      // The token in the spool still tells it.
    }
    hook_note(err, fmt::format("{}; the notice is queued and is not queued again", e.what()));
    return StopOutcome::notice_queued;
  }
  announce_step(AnnounceStep::sentinel_rewritten);
  try {
    remove_pending_notice(home_fd, home);
  } catch (const std::exception& e) {
    hook_note(err, fmt::format("{}; it is settled at a later stop", e.what()));
  }
  return StopOutcome::notice_queued;
}

HookSteps hook_steps(int in_fd) {
  return {
      .read_input = [in_fd](const Deadline& deadline) { return read_hook_input(in_fd, deadline.left()); },
      .echo_commune_guard = [] { return env_var("VESK_ECHO_COMMUNE") == "1"; },
      .stop_hook_guard = [](const HookInput& input) { return input.stop_hook_active; },
      .resolve_perch =
          [](int home_fd, const std::filesystem::path& home, std::string_view session_id, std::ostream& err) {
            return resolve_perch(home_fd, home, session_id, err);
          },
      .is_news = [](std::string_view running, std::string_view last_seen) { return precedence_differs(running, last_seen); },
      .count_steps =
          [](const Stop& stop, std::string_view old_version) {
            return read_changelog_step(stop.env.plugin_root, old_version, stop.env.running_version, stop.err);
          },
      .render_notice = [](const VersionNotice& notice) { return render_version_notice(notice); },
      .prepare_sentinel =
          [](const Stop& stop, const std::string& version) {
            return prepare_sentinel(stop.home_fd, *stop.env.home, version);
          },
      .queue_notice =
          [](const Stop& stop, std::string_view body, std::string_view once_key) {
            queue_message(stop.perch.dir_fd.get(), stop.perch.dir, version_change_sender, stop.perch.id, body,
                          once_key, stop.deadline.left());
          },
      .rewrite_sentinel = [](const Stop&, PreparedFile& sentinel) { sentinel.commit(); },
      .reset_sentinel = reset_sentinel,
      .echo_commune = [](const Stop& stop) { run_echo_commune(stop.perch, stop.err); },
  };
}

StopOutcome run_stop(const HookSteps& steps, std::ostream& err) {
  const Deadline deadline(stop_patience);
  try {
    // Inside an echo commune the stop belongs to the commune: read and write nothing.
    if (steps.echo_commune_guard()) return StopOutcome::guarded;
    return run_hook_idle(steps, steps.read_input(deadline), hook_idle_environment(), deadline, err);
  } catch (const std::exception& e) {
    hook_note(err, e.what());
  } catch (...) {
    hook_note(err, "unexpected failure");
  }
  return StopOutcome::left_alone;
}

int hook_idle(std::istream& in, std::ostream& err) {
  HookSteps steps = hook_steps(-1);
  steps.read_input = [&in](const Deadline&) { return read_hook_input(in); };
  run_stop(steps, err);
  return 0;
}

int hook_idle(int in_fd, std::ostream& err) {
  run_stop(hook_steps(in_fd), err);
  return 0;
}

}  // namespace vesk
