// The integration suite for vesk's version-change behaviour: the entry point,
// the table of scenarios and the scenarios themselves.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/notice_fragments.hpp"
#include "scenario_table.hpp"
#include "suite/assertions.hpp"
#include "suite/fixtures.hpp"
#include "suite/constants.hpp"
#include "suite/files.hpp"
#include "suite/scenario_block.hpp"
#include "suite/sentinel.hpp"
#include "suite/product.hpp"
#include "suite/test_program.hpp"
#include "suite/text.hpp"
#include "suite/vesk_run.hpp"
#include "testkit/files.hpp"

namespace {

using namespace suite;

// The stand-in's (and the plugin's) command-line parser, named in messages.
constexpr std::string_view COMMAND_LINE_PARSER = "CLI11";

namespace fs = std::filesystem;

// One release behind NEW_VERSION: the usual sentinel of a mismatch.
constexpr std::string_view OLD_VERSION = "1.10.9";
// Five releases behind NEW_VERSION in the six-entry changelog.
constexpr std::string_view FIVE_STEPS_OLD_VERSION = "1.10.5";

// Each names the session of the perch record the scenario registered.
constexpr std::string_view SESSION_STDIN = R"({"session_id":"test-session"})";
constexpr std::string_view LIVE_SESSION_STDIN = R"({"session_id":"test-session-live"})";
// The same session as SESSION_STDIN, so the flag is the one difference from a run that does queue
// a notice.
constexpr std::string_view STOP_HOOK_ACTIVE_STDIN = R"({"session_id":"test-session","stop_hook_active":true})";
// Carries no session, so nothing can resolve a perch.
constexpr std::string_view NO_SESSION_STDIN = "{}";

// Joined with PSYCHE_SUFFIX this gives test-live-psyche, the perch where the echo commune's marker
// is looked for first.
constexpr std::string_view LIVE_PERCH_ID = "test-live";
constexpr std::string_view PSYCHE_SUFFIX = "-psyche";
// What the echo commune leaves in a perch directory when it runs.
constexpr std::string_view MARKER_NAME = ".more-done";
// The opening of an INIT_SIGNOFF event envelope, judged against a lowered body.
constexpr std::string_view ENVELOPE_PROBE = R"(<event type="init_signoff")";

constexpr std::string_view BLOCK_TAG = "<kov-version-changelog>";
// Shown when latest_version_change_body finds no notice for the perch.
constexpr std::string_view IN_SPOOL = "version-change message must be in spool";

// The usual seeding, in this order: a perch, the six-entry changelog, a sentinel.
void seed_transition(const fs::path& root, std::string_view perch_id, std::string_view old_version) {
  // Scenarios that need another changelog, a damaged sentinel or none, or no perch at all, call
  // the single steps themselves instead.
  register_perch(root, perch_id);
  write_changelog(root);
  write_sentinel(root, old_version);
}

// The run counts as NEW_VERSION, so whether there is a mismatch depends on the sentinel that was
// seeded before.
VeskCommand hook_idle_with_stdin(const fs::path& root, std::string_view stdin_text) {
  return hook_idle_command(root, NEW_VERSION).stdin_bytes(std::string(stdin_text));
}

// What the checks after a run read: the captured output, and its two
// streams decoded with replacement.
struct DecodedRun {
  // Refers into the VeskRun, so that run has to outlive this struct. SCENARIO_RUN keeps both in
  // the same scope.
  const CapturedOutput& output;
  std::string stdout_text;
  std::string stderr_text;
};

// Takes a run that stays alive in the caller: with a temporary, output would dangle once the full
// expression ends, though the two decoded texts are copies.
DecodedRun decoded(const VeskRun& run) {
  return {run.output, decode_lossy_utf8(run.output.stdout_bytes), decode_lossy_utf8(run.output.stderr_bytes)};
}

// Runs `command` in the block with VESK_RUN (traced, and the scenario ended
// when the run cannot be judged) and names what the checks read: `output`,
// `stdout_text` and `stderr_text`.
#define SCENARIO_RUN(command) \
  VESK_RUN(run, command);     \
  [[maybe_unused]] const auto& [output, stdout_text, stderr_text] = decoded(run)

// Defines a scenario's function and notes the line it starts on, where the
// reports place the scenario.
#define SCENARIO(name)                  \
  void name();                          \
  constexpr int name##_line = __LINE__; \
  void name()

// White space alone counts as blank, so a lone "\n" on stdout still passes as no output.
bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Following links, so a dangling one counts as absent; an error counts as absent.
bool path_exists(const fs::path& path) {
  // The overload with an error_code returns false where the other would throw, so a path that
  // cannot be examined does not end the scenario with an exception.
  std::error_code error;
  return fs::exists(path, error);
}


// ---------------------------------------------------------------------------
// Transitions between the sentinel's version and the running one

SCENARIO(single_step_mismatch_emits_block) {
  // The sandbox is a reference obtained from the block, so the block comes first and has to live
  // until the last check that reads files below it.
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  seed_transition(sandbox.path(), PERCH_ID, OLD_VERSION);

  SCENARIO_RUN(hook_idle_with_stdin(sandbox.path(), SESSION_STDIN));

  ASSERT_TRUE(output.status.success()) << "exit non-zero: " << output.status.describe();
  ASSERT_TRUE(is_blank(stdout_text))
      << "Stop hook must produce no stdout (transport changed to spool, hotfix-260517-6om); got: " << shown(stdout_text);
  // The notice is read from the spool and not from stdout, which the check above requires to be
  // blank.
  const auto body = latest_version_change_body(sandbox.path(), PERCH_ID);
  // A failed ASSERT returns from the scenario, so *body below is reached only when there is a
  // value.
  ASSERT_TRUE(body.has_value()) << IN_SPOOL;
  // The elements are spelled as string_view because a braced list in a range-for needs one common
  // type; BLOCK_TAG beside bare literals would not compile.
  for (std::string_view element : {BLOCK_TAG, std::string_view("<old>1.10.9</old>"),
                                   std::string_view("<new>1.10.10</new>"),
                                   std::string_view("<step_count>1</step_count>")}) {
    ASSERT_TRUE(contains(*body, element)) << "got: " << shown(*body);
  }
  // Queuing the notice is half of the transition; the sentinel must also move on, from 1.10.9 to
  // 1.10.10.
  const auto sentinel = read_sentinel(sandbox.path());
  ASSERT_TRUE(sentinel.has_value()) << "sentinel must still exist";
  ASSERT_TRUE(sentinel_names(*sentinel, NEW_VERSION)) << "sentinel must be rewritten to NEW version; got: " << shown(*sentinel);
}

SCENARIO(multi_step_mismatch_emits_block_with_step_count) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  // From 1.10.5 to 1.10.10 the steps are 1.10.6, 1.10.7, 1.10.8, 1.10.9 and 1.10.10, hence the 5
  // expected below.
  seed_transition(sandbox.path(), PERCH_ID, FIVE_STEPS_OLD_VERSION);

  SCENARIO_RUN(hook_idle_with_stdin(sandbox.path(), SESSION_STDIN));

  ASSERT_TRUE(output.status.success()) << "exit non-zero: " << output.status.describe();
  ASSERT_TRUE(is_blank(stdout_text))
      << "Stop hook must produce no stdout (hotfix-260517-6om); got: " << shown(stdout_text);
  const auto body = latest_version_change_body(sandbox.path(), PERCH_ID);
  ASSERT_TRUE(body.has_value()) << IN_SPOOL;
  // The whole element is searched, tags included, so a count such as 15 or 50 does not match.
  ASSERT_TRUE(contains(*body, "<step_count>5</step_count>")) << "expected step_count=5; got: " << shown(*body);
}

// A run that must leave no trace: nothing on stdout, no notice queued and the
// sentinel exactly as seeded.
struct InertRun {
  // NEW_VERSION tests a plain match. With OLD_VERSION there is a mismatch, and the stdin flag or
  // the environment variable has to hold the hook back.
  std::string_view sentinel_version;
  std::string_view stdin_text;
  bool in_echo_commune;
  // The captured stdout is appended to this message, so it ends in "got: "; the two messages after
  // it stand alone.
  std::string_view stdout_message;
  std::string_view row_message;
  std::string_view unchanged_message;
};

// Shared body of the scenarios in which a registered perch and a full changelog are present and
// the hook must still do nothing. It returns void because the ASSERT macros need that, and a
// failure in here ends only this function, so a caller with further steps would have to ask for
// it.
void inert_run_block(const InertRun& inert) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  seed_transition(sandbox.path(), PERCH_ID, inert.sentinel_version);
  // Read before the run, so that the later comparison covers the whole text of the sentinel and
  // not just the version in it.
  const auto sentinel_before = read_sentinel(sandbox.path());
  SUITE_ASSERT_PRESENT(sentinel_before);

  auto command = hook_idle_command(sandbox.path(), NEW_VERSION);
  // Set after the builder's removal of the same variable, so it wins.
  if (inert.in_echo_commune) command.env("VESK_ECHO_COMMUNE", "1");
  SCENARIO_RUN(command.stdin_bytes(std::string(inert.stdin_text)));

  SUITE_ASSERT(output.status.success());
  ASSERT_TRUE(is_blank(stdout_text)) << inert.stdout_message << shown(stdout_text);
  ASSERT_EQ(count_version_change_rows(sandbox.path(), PERCH_ID), 0) << inert.row_message;
  const auto sentinel_after = read_sentinel(sandbox.path());
  SUITE_ASSERT_PRESENT(sentinel_after);
  // CutText compares the whole texts but prints them shortened, so a huge sentinel cannot flood
  // the report.
  ASSERT_EQ(CutText{*sentinel_before}, CutText{*sentinel_after}) << inert.unchanged_message;
}

SCENARIO(sentinel_equal_no_emit) {
  // The one inert case without a guard: the sentinel already names the running version, so there
  // is no transition to announce.
  inert_run_block({
      .sentinel_version = NEW_VERSION,
      .stdin_text = SESSION_STDIN,
      .in_echo_commune = false,
      .stdout_message = "match must produce no stdout (hotfix-260517-6om); got: ",
      .row_message = "match must not enqueue a version-change row",
      .unchanged_message = "sentinel must be unchanged",
  });
}

SCENARIO(step_count_floors_to_one_when_changelog_missing_new_entry) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  // The steps of seed_transition in the same order, but with a changelog of one entry in place of
  // the usual six.
  register_perch(sandbox.path(), PERCH_ID);
  write_file_exact(changelog_path(sandbox.path()), ONE_ENTRY_CHANGELOG);
  write_sentinel(sandbox.path(), OLD_VERSION);

  SCENARIO_RUN(hook_idle_with_stdin(sandbox.path(), SESSION_STDIN));

  ASSERT_TRUE(output.status.success()) << "exit non-zero: " << output.status.describe();
  const auto body = latest_version_change_body(sandbox.path(), PERCH_ID);
  ASSERT_TRUE(body.has_value()) << IN_SPOOL;
  ASSERT_TRUE(contains(*body, "<step_count>1</step_count>")) << "step_count must floor to 1 (defect 1); got: " << shown(*body);
  // Judged apart from the check above, so a body that holds both a 1 and a 0 element fails as
  // well.
  ASSERT_FALSE(contains(*body, "<step_count>0</step_count>"))
      << "step_count must NEVER render 0 for a real transition; got: " << shown(*body);
  // The body read above is only the latest one; a second notice queued by the same run would show
  // up just in this count.
  ASSERT_EQ(count_version_change_rows(sandbox.path(), PERCH_ID), 1) << "exactly one version-change row expected";
}

// ---------------------------------------------------------------------------
// No usable sentinel: a first install

SCENARIO(first_install_silent_writes_sentinel) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  // A perch and a changelog, but no sentinel: the missing sentinel is what makes this a first
  // install, since everything else a notice needs is there.
  register_perch(sandbox.path(), PERCH_ID);
  write_changelog(sandbox.path());

  SCENARIO_RUN(hook_idle_with_stdin(sandbox.path(), SESSION_STDIN));

  ASSERT_TRUE(output.status.success()) << "exit non-zero: " << output.status.describe()
                                       << " stderr=" << shown(stderr_text) << " stdout=" << shown(stdout_text);
  ASSERT_TRUE(is_blank(stdout_text)) << "first-install must produce empty stdout (hotfix-260517-6om); got stdout: "
                                     << shown(stdout_text) << " stderr: " << shown(stderr_text);
  ASSERT_EQ(count_version_change_rows(sandbox.path(), PERCH_ID), 0)
      << "first-install must not enqueue version-change rows";
  // Nothing was seeded here, so a sentinel found now can only come from the run.
  const auto sentinel = read_sentinel(sandbox.path());
  ASSERT_TRUE(sentinel.has_value()) << "sentinel must be created; perch dir exists? stderr=" << shown(stderr_text)
                                    << " stdout=" << shown(stdout_text);
  ASSERT_TRUE(sentinel_names(*sentinel, NEW_VERSION)) << "sentinel must contain current version; got: " << shown(*sentinel);
}

// One damaged sentinel with the messages for its checks. Both cases go through
// malformed_sentinel_block and must end like a first install: no notice, and a sentinel that names
// the running version.
struct MalformedSentinel {
  std::string_view raw_text;
  std::string_view stdout_message;
  std::string_view row_message;
  // Text of the old sentinel that must not survive the rewrite, where judged.
  std::optional<std::string_view> garbage_probe;
};

// Well-formed JSON whose version is no version number. The raw string needs its own delimiter,
// json, because the text contains )" and would otherwise end there.
constexpr MalformedSentinel SHELL_SUBSTITUTION_SENTINEL{
    R"json({"version":"$(echo pwned)"})json",
    "malformed sentinel must NOT trigger stdout (hotfix-260517-6om); got: ",
    "malformed sentinel must not enqueue a version-change row",
    "$(echo pwned)",
};

// Fails one stage earlier than the case above, as it is not JSON at all. It sets no probe, so only
// the version in the new sentinel is judged.
constexpr MalformedSentinel NON_JSON_SENTINEL{
    "not-json-at-all-just-garbage",
    "malformed JSON sentinel must NOT trigger stdout (hotfix-260517-6om); got: ",
    "malformed JSON sentinel must not enqueue a version-change row",
    std::nullopt,
};

// Differs from a real first install only in that a sentinel file exists, with content that names
// no usable version.
void malformed_sentinel_block(const MalformedSentinel& sentinel_case) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  register_perch(sandbox.path(), PERCH_ID);
  write_changelog(sandbox.path());
  // Written as it stands, whereas write_sentinel is given a version.
  write_sentinel_raw(sandbox.path(), sentinel_case.raw_text);

  SCENARIO_RUN(hook_idle_with_stdin(sandbox.path(), SESSION_STDIN));

  SUITE_ASSERT(output.status.success());
  ASSERT_TRUE(is_blank(stdout_text)) << sentinel_case.stdout_message << shown(stdout_text);
  ASSERT_EQ(count_version_change_rows(sandbox.path(), PERCH_ID), 0) << sentinel_case.row_message;
  const auto sentinel = read_sentinel(sandbox.path());
  ASSERT_TRUE(sentinel.has_value()) << "sentinel must be rewritten";
  ASSERT_TRUE(sentinel_names(*sentinel, NEW_VERSION))
      << "sentinel must be silently rewritten to current version; got: " << shown(*sentinel);
  // Naming the new version is not enough: a sentinel that had it added beside the old text would
  // pass the check above, so the old text is searched for too.
  if (sentinel_case.garbage_probe) {
    ASSERT_FALSE(contains(*sentinel, *sentinel_case.garbage_probe))
        << "rewritten sentinel must not retain garbage; got: " << shown(*sentinel);
  }
}

SCENARIO(malformed_sentinel_treated_as_first_install) {
  // Each block takes the lock and builds its own sandbox; the second runs
  // only when the first passed.
  malformed_sentinel_block(SHELL_SUBSTITUTION_SENTINEL);
  // A failed ASSERT in the helper returns only from the helper, so its outcome has to be asked for
  // here.
  if (testing::Test::HasFatalFailure()) return;
  malformed_sentinel_block(NON_JSON_SENTINEL);
}

// ---------------------------------------------------------------------------
// Guards under which the hook stays inert despite a mismatch

SCENARIO(no_perch_skips_emission) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  // No perch is registered and the stdin names no session, while the sentinel is a version behind.
  // The mismatch is real, but there is nobody to tell.
  write_changelog(sandbox.path());
  write_sentinel(sandbox.path(), OLD_VERSION);
  const auto sentinel_before = read_sentinel(sandbox.path());
  SUITE_ASSERT_PRESENT(sentinel_before);

  SCENARIO_RUN(hook_idle_with_stdin(sandbox.path(), NO_SESSION_STDIN));

  SUITE_ASSERT(output.status.success());
  ASSERT_TRUE(is_blank(stdout_text)) << "no-perch must produce no stdout; got: " << shown(stdout_text);
  // Whatever perch the product might have made up, none may hold a notice.
  const PerchFolders perches = perch_folders(sandbox.path());
  for (const fs::path& perch : perches.folders) {
    // The spool is read under the folder's own name; only the message shows it as text.
    ASSERT_EQ(count_version_change_rows_in(perch), 0)
        << "no-perch case must not create any version-change spool row (found one at "
        << path_text(perch) << ")";
  }
  // A folder that could not be looked into might hold a notice, so it fails the scenario rather
  // than passing as empty. Only the first such entry is named.
  if (!perches.unseen.empty()) {
    FAIL() << "no-perch case must not create any version-change spool row (could not look in "
           << path_text(perches.unseen.front().entry) << ": " << perches.unseen.front().why << ")";
  }
  const auto sentinel_after = read_sentinel(sandbox.path());
  SUITE_ASSERT_PRESENT(sentinel_after);
  // The transition must stay pending: a sentinel moved on here would use up the mismatch without
  // anyone having been told.
  ASSERT_EQ(CutText{*sentinel_before}, CutText{*sentinel_after}) << "sentinel must be unchanged when perch absent";
}

SCENARIO(stop_hook_active_skips_emission) {
  // Perch, session and mismatch are those of a run that does queue a notice, so the flag in the
  // stdin alone must stop it.
  inert_run_block({
      .sentinel_version = OLD_VERSION,
      .stdin_text = STOP_HOOK_ACTIVE_STDIN,
      .in_echo_commune = false,
      .stdout_message = "stop_hook_active must produce no stdout; got: ",
      .row_message = "stop_hook_active must short-circuit before spool enqueue (Pitfall 4)",
      .unchanged_message = "sentinel must be unchanged",
  });
}

SCENARIO(vesk_echo_commune_guard_skips_emission) {
  // The stdin is the ordinary one; what differs from a run that queues a notice is
  // VESK_ECHO_COMMUNE in the environment.
  inert_run_block({
      .sentinel_version = OLD_VERSION,
      .stdin_text = SESSION_STDIN,
      .in_echo_commune = true,
      .stdout_message = "guard must produce no stdout; got: ",
      .row_message = "guard must skip spool enqueue",
      .unchanged_message = "guard runs BEFORE mismatch check + sentinel write — sentinel must be unchanged",
  });
}

// ---------------------------------------------------------------------------
// Where the notice travels and what it must not set off

SCENARIO(stop_hook_produces_no_stdout_on_mismatch) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  seed_transition(sandbox.path(), PERCH_ID, OLD_VERSION);

  SCENARIO_RUN(hook_idle_with_stdin(sandbox.path(), SESSION_STDIN));

  SUITE_ASSERT(output.status.success());
  ASSERT_TRUE(is_blank(stdout_text))
      << "Stop hook must produce empty stdout on mismatch (hotfix-260517-6om transport); got: " << shown(stdout_text);
  // Blank stdout alone would also fit a hook that did nothing. The moved sentinel shows that the
  // mismatch was really handled.
  const auto sentinel = read_sentinel(sandbox.path());
  SUITE_ASSERT_PRESENT(sentinel);
  ASSERT_TRUE(sentinel_names(*sentinel, "1.10.10")) << "assertion failed: sentinel.contains(\"1.10.10\")";
}

SCENARIO(vesk_message_lands_on_self_perch_spool) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  seed_transition(sandbox.path(), PERCH_ID, OLD_VERSION);

  SCENARIO_RUN(hook_idle_with_stdin(sandbox.path(), SESSION_STDIN));

  SUITE_ASSERT(output.status.success());
  const fs::path spool = spool_db_path(sandbox.path(), PERCH_ID);
  // Checked before the body is read, so that a missing database is reported with its path and not
  // merely as a missing message.
  ASSERT_TRUE(path_exists(spool)) << "spool DB must exist at " << path_text(spool)
                                  << " (transport regression — hotfix-260517-6om)";
  const auto body = latest_version_change_body(sandbox.path(), PERCH_ID);
  ASSERT_TRUE(body.has_value()) << IN_SPOOL;
  for (std::string_view element :
       {BLOCK_TAG, std::string_view("<old>1.10.9</old>"), std::string_view("<new>1.10.10</new>")}) {
    ASSERT_TRUE(contains(*body, element)) << "got: " << shown(*body);
  }
  // The body is lowered because the probe is in lower case; that way an envelope with INIT_SIGNOFF
  // in capitals is caught too.
  ASSERT_FALSE(contains(ascii_lower(*body), ENVELOPE_PROBE))
      << "version-change body must not match INIT_SIGNOFF envelope shape: " << shown(*body);
}

SCENARIO(echo_commune_does_not_spawn_when_version_block_fires) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  // Registers the perches by hand instead of through seed_transition, since the echo commune needs
  // a live perch and its psyche before it could run at all.
  register_live_and_psyche_perches(sandbox.path(), LIVE_PERCH_ID);
  write_changelog(sandbox.path());
  write_sentinel(sandbox.path(), OLD_VERSION);

  SCENARIO_RUN(hook_idle_with_stdin(sandbox.path(), LIVE_SESSION_STDIN));

  ASSERT_TRUE(output.status.success()) << "exit non-zero: " << output.status.describe();
  ASSERT_TRUE(is_blank(stdout_text))
      << "Stop hook must produce no stdout (hotfix-260517-6om); got: " << shown(stdout_text);
  // The notice has to be there first: without it, a missing marker would say nothing about the
  // version block holding back the echo commune.
  const auto body = latest_version_change_body(sandbox.path(), LIVE_PERCH_ID);
  ASSERT_TRUE(body.has_value())
      << "expected version-change message in spool (mismatch present + perch resolved + sentinel mismatched)";
  ASSERT_TRUE(contains(*body, BLOCK_TAG)) << "got: " << shown(*body);
  // Gives test-live-psyche. The views are turned into strings because string_view has no + of its
  // own here.
  const std::string psyche_id = std::string(LIVE_PERCH_ID) + std::string(PSYCHE_SUFFIX);
  const fs::path psyche_marker = perch_dir(sandbox.path(), psyche_id) / MARKER_NAME;
  ASSERT_FALSE(path_exists(psyche_marker))
      << ".more-done was created at " << path_text(psyche_marker)
      << " — version-block emission should have early-returned BEFORE spawn_echo_commune_if_live (REVIEW-FIX #2 "
         "broken)";
  // The marker is also looked for in every perch folder that can be listed, in case the commune
  // ran under another perch than the expected one.
  const PerchFolders perches = perch_folders(sandbox.path());
  for (const fs::path& perch : perches.folders) {
    const fs::path marker = perch / MARKER_NAME;
    ASSERT_FALSE(path_exists(marker)) << ".more-done found at " << path_text(marker)
                                      << " — early-return on Emitted is broken";
  }
  // A folder that could not be searched leaves the question open, and an open question counts as a
  // failure.
  if (!perches.unseen.empty()) {
    FAIL() << "could not look for .more-done in " << path_text(perches.unseen.front().entry) << ": "
           << perches.unseen.front().why << "; early-return on Emitted is unproven";
  }
  const auto sentinel = read_sentinel(sandbox.path());
  ASSERT_TRUE(sentinel.has_value()) << "sentinel must exist";
  ASSERT_TRUE(sentinel_names(*sentinel, NEW_VERSION))
      << "sentinel must be rewritten to NEW version on the mismatch path; got: " << shown(*sentinel);
}

// ---------------------------------------------------------------------------
// The notice text against fixed fragments and the reference file

constexpr std::string_view REFERENCE_PERCH_ID = "reference-perch";
// Relative to the working directory: the suite runs from the source root.
constexpr std::string_view REFERENCE_FILE = "tests/fixtures/version_changelog_block_reference.txt";
constexpr std::string_view REGENERATE_REFERENCE = "cmake --build --preset default --target print_canonical_block_reason";
// What fills the product's notice template.
constexpr std::string_view FORMATTING_FACILITY = "fmt";

// One line on our stderr; advice only, never a verdict.
void write_reference_note(std::string_view finding) {
  // The note is joined into one string first and then written in a single insertion, so its parts
  // are not sent separately.
  std::cerr << ("NOTE: reference file at " + std::string(REFERENCE_FILE) + " " + std::string(finding) +
                ". Regenerate via `" + std::string(REGENERATE_REFERENCE) + "`.\n");
}

SCENARIO(block_reason_matches_reference_invariants) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  // Uses a perch id of its own, so the body has to be read back under REFERENCE_PERCH_ID as well.
  seed_transition(sandbox.path(), REFERENCE_PERCH_ID, OLD_VERSION);

  SCENARIO_RUN(hook_idle_with_stdin(sandbox.path(), SESSION_STDIN));

  ASSERT_TRUE(output.status.success()) << "vesk exited non-zero: " << output.status.describe()
                                       << " stderr=" << shown(stderr_text);
  ASSERT_TRUE(is_blank(stdout_text))
      << "Stop hook must produce no stdout (hotfix-260517-6om); got: " << shown(stdout_text);
  const auto reason = latest_version_change_body(sandbox.path(), REFERENCE_PERCH_ID);
  ASSERT_TRUE(reason.has_value()) << "version-change body must be in spool";
  // These fragments and the placeholders below decide the verdict; the reference file further down
  // does not.
  for (std::string_view fragment : fixtures::REQUIRED_FRAGMENTS) {
    ASSERT_TRUE(contains(*reason, fragment))
        << "reason missing required substring: " << quoted_form(fragment) << "\nfull reason:\n" << shown(*reason);
  }
  // A placeholder still in the body means that the template was queued without its values filled
  // in. It is quoted in the message so that it stands out from the text around it.
  for (std::string_view placeholder : fixtures::FORBIDDEN_PLACEHOLDERS) {
    ASSERT_FALSE(contains(*reason, placeholder))
        << "reason contains unsubstituted placeholder " << quoted_form(placeholder) << " — "
        << FORMATTING_FACILITY << " template regression\nfull reason:\n" << shown(*reason);
  }

  // Reached only when every check above has passed. A missing or differing file just prints a
  // note, and white space at either end is ignored, so a final newline in the file makes no
  // difference.
  const auto reference = read_utf8_file(fs::path(REFERENCE_FILE));
  if (!reference) {
    write_reference_note("missing");
  } else if (trim_unicode_whitespace(*reference) != trim_unicode_whitespace(*reason)) {
    write_reference_note("differs from live output");
  }
}

// ---------------------------------------------------------------------------
// version-remind

SCENARIO(version_remind_rollback_round_trip) {
  ScenarioBlock block(NEW_VERSION);
  const Sandbox& sandbox = block.sandbox();
  // Starts at the newer version, so finding 1.10.9 afterwards proves that the command wrote it. No
  // perch or changelog is seeded, as the command has to work on the sentinel alone.
  write_sentinel(sandbox.path(), "1.10.10");

  SCENARIO_RUN(version_remind_command(sandbox.path(), "1.10.9"));

  ASSERT_TRUE(output.status.success()) << "exit non-zero: " << output.status.describe();
  const auto sentinel = read_sentinel(sandbox.path());
  ASSERT_TRUE(sentinel.has_value()) << "sentinel must exist";
  // Compact, as version-remind writes it, and whole.
  ASSERT_TRUE(contains(*sentinel, R"("version":"1.10.9")") && sentinel_names(*sentinel, "1.10.9"))
      << "sentinel rolled back to 1.10.9; got: " << shown(*sentinel);
}

SCENARIO(version_remind_missing_arg_exits_nonzero) {
  ScenarioBlock block(std::nullopt);
  const Sandbox& sandbox = block.sandbox();

  // nullopt leaves the positional argument out altogether, which is not the same as passing an
  // empty one.
  SCENARIO_RUN(version_remind_command(sandbox.path(), std::nullopt));

  // Any failing status will do, because the code is the parser's choice. The scenario below, where
  // the value itself is rejected, demands exactly 1.
  ASSERT_FALSE(output.status.success())
      << "missing positional must exit non-zero (" << COMMAND_LINE_PARSER
      << "-emitted); got: " << output.status.describe();
  ASSERT_FALSE(stderr_text.empty()) << COMMAND_LINE_PARSER << " must emit usage / error to stderr";
}

SCENARIO(version_remind_non_semver_exits_1) {
  ScenarioBlock block(std::nullopt);
  const Sandbox& sandbox = block.sandbox();

  SCENARIO_RUN(version_remind_command(sandbox.path(), "not-a-version"));

  ASSERT_EQ(output.status.code_or_minus_one(), 1) << "non-semver arg must exit 1; stderr=" << shown(stderr_text);
  // Lowered first, so that SemVer and semver both count.
  ASSERT_TRUE(contains(ascii_lower(stderr_text), "semver"))
      << "stderr must mention `semver`; got: " << shown(stderr_text);
  // No sentinel was seeded, so one found here would have been written by the rejected run.
  ASSERT_FALSE(read_sentinel(sandbox.path()).has_value()) << "sentinel must not be written on validation failure";
}

// ---------------------------------------------------------------------------
// The table, sorted by name (its rows are in scenario_table.hpp).

enum class ScenarioKind { integration };

// One row of the table, built by SCENARIO_ROW from a name that SCENARIO has defined. The members
// are views, plain values and a function pointer, so the whole table can be a constant and be
// checked while compiling.
struct Scenario {
  std::string_view name;
  ScenarioKind kind;
  // Registers the test under a DISABLED_ name, which GoogleTest skips unless told to run disabled
  // tests.
  bool ignored;
  bool expected_to_fail;
  void (*function)();
  int line;  // where the function is defined
};

// A row for the scenario defined by SCENARIO(name): its name, function and line.
#define SCENARIO_ROW(name, ignored, expected_to_fail) \
  Scenario{#name, ScenarioKind::integration, ignored, expected_to_fail, name, name##_line},

// The size follows from the number of rows. A row whose scenario is not defined fails to compile,
// as its function and line constant are missing; a scenario without a row is never registered.
constexpr std::array scenarios{VESK_SCENARIO_TABLE(SCENARIO_ROW)};

// Compared byte by byte on the full name: version_remind_missing_arg_exits_nonzero,
// version_remind_non_semver_exits_1 and version_remind_rollback_round_trip stand in this order
// because m, n and r do.
static_assert(std::is_sorted(scenarios.begin(), scenarios.end(),
                             [](const Scenario& a, const Scenario& b) { return a.name < b.name; }),
              "keep the scenario table sorted by name");

// Lets a plain function run as a GoogleTest test. The ASSERT macros in the scenario return from
// that function, and the failure is recorded against the test running at the time.
class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(void (*function)()) : function_(function) {}
  void TestBody() override { function_(); }

 private:
  void (*function_)();
};

// Turns each row into a test at run time. It has to be called before the tests are run, since
// GoogleTest runs only what is registered by then.
void register_scenarios() {
  for (const Scenario& scenario : scenarios) {
    // None is expected to fail today; the flag exists so one could be marked.
    static_cast<void>(scenario.expected_to_fail);
    // A string of its own, because the name may get a prefix and RegisterTest wants text that ends
    // in NUL, which a string_view does not promise.
    std::string name(scenario.name);
    if (scenario.ignored) name = "DISABLED_" + name;
    // The scenario's own line is passed so that reports point at its definition and not at this
    // loop. The return type is spelled out because GoogleTest derives the fixture class from it.
    // The factory makes a new object for each run of the test, and GoogleTest deletes it.
    testing::RegisterTest("version_changelog", name.c_str(), nullptr, nullptr, __FILE__, scenario.line,
                          [function = scenario.function]() -> testing::Test* { return new ScenarioTest(function); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first and gets argc and argv, before anything is registered or run.
  suite::start_test_program(argc, argv);
  register_scenarios();
  // Its result becomes the exit status of the program.
  return suite::run_selected_tests("version_changelog", "scenario");
}
