/*
 * Runs vesk once per generated case and compares what it left in the sandbox with what the case
 * calls for. The hook checks share one order: SEEDED_BLOCK sets up `block` and `root`, RUN_HOOK
 * runs the command and returns early if the run itself was judged a failure, and only then are
 * rows, notice and sentinel read. An empty Outcome means the property held, and the first unmet
 * expectation ends the check. Several checks rely on their generator for what they dereference,
 * such as a matching perch.
 */
#include "checks.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/notice_fragments.hpp"
#include "platform/path_text.hpp"
#include "suite/fixtures.hpp"
#include "suite/scenario_block.hpp"
#include "suite/sentinel.hpp"
#include "suite/text.hpp"

namespace properties {
namespace {

namespace fs = std::filesystem;

std::string in_perch(const fixtures::Perch& perch) {
  return fmt::format("perch {} (session {})", perch.id, suite::quoted_form(perch.session_id));
}

// The sentinel as the run left it, against what it must be: byte for byte
// the seeded one, or one naming `version`.
Outcome sentinel_unchanged(const JudgedRun& run, const fs::path& root, const Sentinel& seeded, std::string_view why) {
  // A sentinel that is gone compares unequal to any bytes, so deleting it counts as a change. For
  // the same reason callers must have seeded one: with none before and none after, this would
  // still fail.
  const auto after = suite::read_sentinel(root);
  PROPERTY_EXPECT(run, after == seeded.bytes,
                  fmt::format("{}: sentinel must be unchanged; seeded {}, got {}", why, suite::quoted_form(seeded.bytes),
                              after ? suite::quoted_form(*after) : "none"));
  return std::nullopt;
}

Outcome sentinel_names_running(const JudgedRun& run, const fs::path& root, const Home& home, std::string_view why) {
  const auto after = suite::read_sentinel(root);
  // Has to come before the next step, which dereferences `after`.
  PROPERTY_EXPECT(run, after.has_value(), fmt::format("{}: sentinel must name the running version {}; there is none", why, home.running));
  // Kept as an AssertionResult and not a plain bool, so that its message can say what the sentinel
  // held instead.
  const testing::AssertionResult names = suite::sentinel_names(*after, home.running);
  PROPERTY_EXPECT(run, names, fmt::format("{}: sentinel must name the running version {}; {}", why, home.running, names.message()));
  return std::nullopt;
}

Outcome no_row_in_any_perch(const JudgedRun& run, const fs::path& root, std::string_view why) {
  // Looks through all perches and not just the matching one, since guarded and equal homes may
  // have no match at all.
  const auto found = rows_in_any_perch(root);
  PROPERTY_EXPECT(run, !found, fmt::format("{} must not enqueue a version-change row; found {} in perch {}", why,
                                           found ? found->rows : 0, found ? found->perch : ""));
  return std::nullopt;
}

// The case's own block: the lock, a fresh sandbox seeded with the home, and
// the guard for its running version.
#define SEEDED_BLOCK(home)                                  \
  suite::ScenarioBlock block((home).running);               \
  const fs::path& root = block.sandbox().path();            \
  seed((home), root)

// Expects `root` from SEEDED_BLOCK in the same scope. RUN_HOOK(run, home) declares both `run` and
// `run_outcome`, and it expands to several statements, so it cannot be the sole body of an `if`.
#define RUN_HOOK(judged, home)                                             \
  auto [judged, judged##_outcome] = run_hook_idle(hook_command(home, root)); \
  if (judged##_outcome) return judged##_outcome

// Evaluates the check once and returns from the calling function on failure, so it fits only in
// functions that return an Outcome.
#define CHECK_THAT(check) \
  if (Outcome failed = (check)) return failed

}  // namespace

Outcome one_row_per_change(const Home& home) {
  SEEDED_BLOCK(home);
  RUN_HOOK(run, home);
  // Dereferenced without a test: change_home registers a perch for the input's session in every
  // case.
  const fixtures::Perch& perch = *matching_perch(home);
  const auto rows = suite::count_version_change_rows(root, perch.id);
  PROPERTY_EXPECT(run, rows == 1,
                  fmt::format("exactly one version-change row expected in {}; found {}", in_perch(perch), rows));
  CHECK_THAT(sentinel_names_running(run, root, home, "on a change"));
  // For a live perch the marker shows that the run went on to the echo commune after the version
  // block had emitted its notice. Other modes are not held to this.
  if (perch.mode == "live") {
    const auto marker = more_done_marker(root);
    PROPERTY_EXPECT(run, !marker,
                    fmt::format(".more-done was created at <sandbox>/{} — version-block emission should have early-returned "
                                "BEFORE the echo commune of live perch {}",
                                marker ? platform::path_text(*marker) : "", perch.id));
  }
  return std::nullopt;
}

Outcome notice_body_names_the_change(const Home& home) {
  SEEDED_BLOCK(home);
  RUN_HOOK(run, home);
  const fixtures::Perch& perch = *matching_perch(home);
  const auto body = suite::latest_version_change_body(root, perch.id);
  PROPERTY_EXPECT(run, body.has_value(), "version-change message must be in spool of " + in_perch(perch));
  // These carry the case's own values, so they are built here and not taken from the fixed
  // fragments.
  std::vector<std::string> required{fmt::format("<old>{}</old>", home.sentinel.version),
                                    fmt::format("<new>{}</new>", home.running)};
  // Where no count is defined, as on a downgrade, the notice is free to carry any or none. With
  // the running version at index 0 and the old one at 4, it must hold <step_count>4</step_count>.
  if (const auto steps = defined_step_count(home)) required.push_back(fmt::format("<step_count>{}</step_count>", *steps));
  for (std::size_t i = 0; i < fixtures::REQUIRED_FRAGMENTS.size(); ++i) {
    // TRANSITION_FRAGMENTS holds indices into REQUIRED_FRAGMENTS, not text. If it held 0 and 2,
    // then of four fragments only 1 and 3 would be required here.
    if (std::find(fixtures::TRANSITION_FRAGMENTS.begin(), fixtures::TRANSITION_FRAGMENTS.end(), i) ==
        fixtures::TRANSITION_FRAGMENTS.end()) {
      required.emplace_back(fixtures::REQUIRED_FRAGMENTS[i]);
    }
  }
  for (const std::string& fragment : required) {
    PROPERTY_EXPECT(run, suite::contains(*body, fragment),
                    fmt::format("reason missing required substring: {}\nfull reason:\n{}", suite::quoted_form(fragment),
                                suite::shown(*body)));
  }
  // Searched for separately, because a body can hold every required fragment and still have a
  // placeholder left elsewhere.
  for (std::string_view placeholder : fixtures::FORBIDDEN_PLACEHOLDERS) {
    PROPERTY_EXPECT(run, !suite::contains(*body, placeholder),
                    fmt::format("reason contains unsubstituted placeholder {} — template regression\nfull reason:\n{}",
                                suite::quoted_form(placeholder), suite::shown(*body)));
  }
  return std::nullopt;
}

Outcome equal_versions_leave_everything(const Home& home) {
  SEEDED_BLOCK(home);
  RUN_HOOK(run, home);
  CHECK_THAT(no_row_in_any_perch(run, root, "match"));
  return sentinel_unchanged(run, root, home.sentinel, "versions equal");
}

Outcome unusable_sentinel_is_reset_silently(const Home& home) {
  SEEDED_BLOCK(home);
  RUN_HOOK(run, home);
  // Only words the failure messages; both situations must end the same way, with no row and a
  // sentinel naming the running version.
  const std::string_view situation =
      home.sentinel.kind == SentinelKind::absent ? "first-install" : "malformed sentinel";
  // unusable_sentinel_home registers a matching perch and no guard, so a missing row here cannot
  // be put down to a guard.
  const fixtures::Perch& perch = *matching_perch(home);
  const auto rows = suite::count_version_change_rows(root, perch.id);
  PROPERTY_EXPECT(run, rows == 0,
                  fmt::format("{} must not enqueue version-change rows; found {} in {}", situation, rows, in_perch(perch)));
  return sentinel_names_running(run, root, home, situation);
}

Outcome guards_leave_everything(const Home& home) {
  SEEDED_BLOCK(home);
  RUN_HOOK(run, home);
  CHECK_THAT(no_row_in_any_perch(run, root, "guard"));
  // With no usable sentinel the table's rows disagree on what it becomes.
  if (home.sentinel.kind != SentinelKind::valid) return std::nullopt;
  // Holds even when the sentinel names another version: a guarded run must not record the running
  // one.
  return sentinel_unchanged(run, root, home.sentinel, "guard");
}

Outcome version_remind_takes_semantic_versions_only(const RemindCase& remind) {
  suite::ScenarioBlock block(remind.running);
  const fs::path& root = block.sandbox().path();
  // Writes no file at all for an absent sentinel; an empty file would be a different starting
  // state.
  if (remind.before.kind != SentinelKind::absent) suite::write_sentinel_raw(root, remind.before.bytes);
  auto [run, outcome] = run_judged(suite::version_remind_command(root, remind.argument));
  if (outcome) return outcome;
  const auto& status = run.run.output.status;
  const auto after = suite::read_sentinel(root);
  if (remind.semantic) {
    PROPERTY_EXPECT(run, status.success(), fmt::format("exit non-zero: {} stderr={}", status.describe(), suite::shown(run.stderr_text)));
    // For the argument 1.2.3 this is "version":"1.2.3", without a space after the colon.
    const std::string member = fmt::format(R"("version":"{}")", remind.argument);
    // `after` is tested first, as the later terms dereference it. The member test pins the exact
    // text, is_compact_json covers the rest of the file, and sentinel_names confirms the version
    // it names.
    PROPERTY_EXPECT(run, after && is_compact_json(*after) && suite::contains(*after, member) && suite::sentinel_names(*after, remind.argument),
                    fmt::format("sentinel must hold {} compactly, with no white space; got: {}", member,
                                after ? suite::quoted_form(*after) : "no sentinel"));
    return std::nullopt;
  }
  // Asks for exactly 1, so a run that fails with some other code does not pass as a refusal.
  PROPERTY_EXPECT(run, status.code_or_minus_one() == 1,
                  fmt::format("non-semver arg must exit 1; got {} stderr={}", status.describe(), suite::shown(run.stderr_text)));
  // Lowercased first, so that SemVer or SEMVER in the message counts too.
  PROPERTY_EXPECT(run, suite::contains(suite::ascii_lower(run.stderr_text), "semver"),
                  "stderr must mention `semver`; got: " + suite::shown(run.stderr_text));
  // Nothing was seeded in this case, so any sentinel found was made by the refused run. The
  // message can read *after because it has a value whenever the condition fails.
  if (remind.before.kind == SentinelKind::absent) {
    PROPERTY_EXPECT(run, !after, "sentinel must not be written on validation failure; got: " + suite::quoted_form(*after));
  }
  return std::nullopt;
}

}  // namespace properties
