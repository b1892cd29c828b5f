// Runs a copy of the suite against a product double with one named fault and
// checks exactly which scenarios fail, and that each failure names its fault.
// Valid variations of the product must pass all sixteen.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "faults.hpp"
#include "suite/files.hpp"
#include "suite/fixtures.hpp"
#include "suite/sentinel.hpp"
#include "suite/text.hpp"
#include "suite/vesk_run.hpp"
#include "testkit/child_process.hpp"
#include "testkit/files.hpp"
#include "testkit/process_tree.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Scenario names.
constexpr std::string_view REFERENCE = "block_reason_matches_reference_invariants";
constexpr std::string_view ECHO_SPAWN = "echo_commune_does_not_spawn_when_version_block_fires";
constexpr std::string_view FIRST_INSTALL = "first_install_silent_writes_sentinel";
constexpr std::string_view MALFORMED = "malformed_sentinel_treated_as_first_install";
constexpr std::string_view MULTI_STEP = "multi_step_mismatch_emits_block_with_step_count";
constexpr std::string_view NO_PERCH = "no_perch_skips_emission";
constexpr std::string_view EQUAL = "sentinel_equal_no_emit";
constexpr std::string_view SINGLE_STEP = "single_step_mismatch_emits_block";
constexpr std::string_view FLOOR = "step_count_floors_to_one_when_changelog_missing_new_entry";
constexpr std::string_view STOP_HOOK = "stop_hook_active_skips_emission";
constexpr std::string_view NO_STDOUT = "stop_hook_produces_no_stdout_on_mismatch";
constexpr std::string_view REMIND_MISSING = "version_remind_missing_arg_exits_nonzero";
constexpr std::string_view REMIND_NON_SEMVER = "version_remind_non_semver_exits_1";
constexpr std::string_view REMIND_ROLLBACK = "version_remind_rollback_round_trip";
constexpr std::string_view ECHO_GUARD = "vesk_echo_commune_guard_skips_emission";
constexpr std::string_view SELF_SPOOL = "vesk_message_lands_on_self_perch_spool";

const std::set<std::string_view> all_scenarios{
    REFERENCE, ECHO_SPAWN, FIRST_INSTALL, MALFORMED, MULTI_STEP, NO_PERCH,          EQUAL,      SINGLE_STEP,
    FLOOR,     STOP_HOOK,  NO_STDOUT,     REMIND_MISSING, REMIND_NON_SEMVER, REMIND_ROLLBACK, ECHO_GUARD, SELF_SPOOL};

// Reports of checks without a message of their own.
constexpr std::string_view PLAIN_EXIT = "assertion failed: output.status.success()";
constexpr std::string_view NO_VALUE = "expected a value, got nothing";

constexpr std::string_view STDOUT_MISMATCH = "Stop hook must produce no stdout (hotfix-260517-6om); got: ";
constexpr std::string_view STDOUT_SINGLE =
    "Stop hook must produce no stdout (transport changed to spool, hotfix-260517-6om); got: ";
constexpr std::string_view STDOUT_NO_STDOUT =
    "Stop hook must produce empty stdout on mismatch (hotfix-260517-6om transport); got: ";
constexpr std::string_view BODY_MISSING = "version-change message must be in spool";
constexpr std::string_view ECHO_BODY_MISSING =
    "expected version-change message in spool (mismatch present + perch resolved + sentinel mismatched)";
constexpr std::string_view REFERENCE_BODY_MISSING = "version-change body must be in spool";

struct Failure {
  std::string_view scenario;
  std::vector<std::string_view> says;  // each must appear in the failure report
};

// What a reproducer left behind after `sh` ran it.
struct Reproduced {
  int status;              // as the script printed it
  std::string vesk_stdout;  // what came before the script's own two lines
  fs::path folder;
};

// A failure whose printed reproducer is run, and what it must show: the
// same fault as the suite saw.
struct Reproduction {
  std::string_view scenario;
  std::function<void(const Reproduced&)> shows;
};

struct Row {
  std::string_view fault;    // VESK_DOUBLE_FAULT; "" for none
  std::string_view reaches;  // the check(s) this row exists for
  std::vector<Failure> failures;
  std::optional<Reproduction> reproduce = std::nullopt;
  // The scenarios whose run leaves one process for the suite to end.
  std::set<std::string_view> leaves_a_process = {};
  // Lines the suite's stderr must hold.
  std::vector<std::string> notes = {};
  // The signal the suite must die of, having cleaned up; it then writes no report.
  std::optional<int> suite_dies_of = std::nullopt;
};

// Faults whose double leaves a daemon (setsid, double fork) outside its process group.
const std::set<std::string_view> leaves_a_daemon{"quiet_grandchild", "writing_grandchild", "interrupt_suite_while_hung",
                                                 "locked_notice_on_equal"};

void PrintTo(const Row& row, std::ostream* os) { *os << (row.fault.empty() ? "no_fault" : row.fault); }

Failure all_with(std::string_view scenario, std::string_view says) { return {scenario, {says}}; }

constexpr std::string_view OWN_PERCH = "test-vesk";

// The run of a mismatch: exit 0, one row queued in the own perch.
void mismatch_ran(const Reproduced& run) {
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(fs::is_regular_file(run.folder / "CHANGELOG.md"));
  EXPECT_TRUE(fs::is_regular_file(run.folder / "veskery" / OWN_PERCH / "ready"));
}

// The flood's size, its marked start and end, and what the cut leaves out.
constexpr std::size_t FLOOD_BYTES =
    (std::size_t{8} << 20) + std::string_view("vesk: flood begins\n\nvesk: flood ends\n").size();
const std::string FLOOD_CUT = fmt::format("\n[... {} bytes left out ...]\n", FLOOD_BYTES - suite::SHOWN_TEXT_LIMIT);

constexpr std::string_view HELD_OPEN = "vesk's stdout or stderr stayed open after vesk exited, held by a process it "
                                      "started, so its output could not be read to its end";

std::vector<Failure> held_open_everywhere() {
  std::vector<Failure> failures;
  for (std::string_view scenario : all_scenarios) failures.push_back(all_with(scenario, HELD_OPEN));
  return failures;
}

// A text formed for a row, kept for as long as the rows are.
std::string_view kept(std::string text) {
  static std::deque<std::string> texts;
  return texts.emplace_back(std::move(text));
}

// Every hook scenario fails at its exit check, and every report names the status.
std::vector<Failure> hook_scenarios_died_of(std::string_view status) {
  const std::string_view ended = kept(fmt::format("vesk run ended: {}", status));
  const auto with_message = [&](std::string_view scenario, std::string_view prefix) {
    return Failure{scenario, {kept(fmt::format("{}{}", prefix, status)), ended}};
  };
  return {with_message(REFERENCE, "vesk exited non-zero: "),
          with_message(ECHO_SPAWN, "exit non-zero: "),
          with_message(FIRST_INSTALL, "exit non-zero: "),
          with_message(MULTI_STEP, "exit non-zero: "),
          with_message(SINGLE_STEP, "exit non-zero: "),
          with_message(FLOOR, "exit non-zero: "),
          {MALFORMED, {PLAIN_EXIT, ended}},
          {NO_PERCH, {PLAIN_EXIT, ended}},
          {EQUAL, {PLAIN_EXIT, ended}},
          {STOP_HOOK, {PLAIN_EXIT, ended}},
          {NO_STDOUT, {PLAIN_EXIT, ended}},
          {ECHO_GUARD, {PLAIN_EXIT, ended}},
          {SELF_SPOOL, {PLAIN_EXIT, ended}}};
}

// The sentinel-present checks of the mismatch scenarios, with what stood there.
std::vector<Failure> odd_sentinel_failures(std::string found_text) {
  const std::string_view found = kept(std::move(found_text));
  return {{ECHO_SPAWN, {"sentinel must exist", found}},
          {SINGLE_STEP, {"sentinel must still exist", found}},
          {NO_STDOUT, {NO_VALUE, found}}};
}

std::string interrupted_note(std::string_view signal) {
  return fmt::format(
      "NOTE: the suite received {}: it ended the running vesk and what that started, removed the sandbox and "
      "restored its environment, and now ends by {}.",
      signal, signal);
}

const std::string BODY_CUT = fmt::format("\n[... {} bytes left out ...]\n", 16'000'000 - suite::SHOWN_TEXT_LIMIT);

const std::vector<Row> fault_rows{
    {"", "nothing: the double without a fault behaves like the stand-in", {}},
    {"whitespace_stdout", "valid: stdout is trimmed before it is judged", {}},
    {"invalid_utf8_stderr", "valid: stderr is only shown, never judged, in hook runs", {}},
    {"sentinel_extra_members", "valid: the rewritten sentinel is judged by substring", {}},
    {"extra_spool_rows", "valid: other senders and tables in the spool are ignored", {}},
    {"plain_more_done_in_veskery", "valid: only markers inside perch directories count", {}},
    {"flood_before_stdin", "valid: more than a pipe holds on both streams before stdin is read", {}},
    {"quiet_grandchild",
     "valid: a daemon (setsid, output detached) that sleeps is ended after each run, with a note",
     {},
     std::nullopt,
     all_scenarios},
    {"writing_grandchild",
     "valid: a daemon that keeps filling the sandbox is ended before the sandbox is judged and removed",
     {},
     std::nullopt,
     all_scenarios},

    {"child_holds_output",
     "output held open past the grace: every scenario fails with a message of its own and the holder is ended",
     held_open_everywhere(),
     std::nullopt,
     all_scenarios},
    {"signal_own_group",
     "`kill -INT 0` from vesk ends vesk alone: the exit checks, with the signal in every report",
     hook_scenarios_died_of("signal: 2 (SIGINT)")},
    {"interrupt_suite_while_hung",
     "SIGINT to the suite while vesk hangs ignoring SIGTERM, with a daemon running",
     {},
     std::nullopt,
     {},
     {interrupted_note("SIGINT")},
     SIGINT},
    {"terminate_suite", "`kill -TERM $PPID` from vesk", {}, std::nullopt, {}, {interrupted_note("SIGTERM")}, SIGTERM},
    {"sandbox_swapped_for_link",
     "a link to an outside tree in the sandbox's place: removed, never followed",
     {all_with(REMIND_ROLLBACK, "sentinel must exist")},
     std::nullopt,
     {},
     {"the sandbox was not removed completely: ",
      ": a link stood in the place of the folder made there; the link was removed"}},

    {"fifo_sentinel",
     "a FIFO at the sentinel reads as no sentinel, and the trace says so",
     odd_sentinel_failures("last-seen-version.json read as nothing: it is a FIFO")},
    {"endless_sentinel",
     "a link to /dev/zero at the sentinel reads as no sentinel",
     odd_sentinel_failures("last-seen-version.json read as nothing: it is a character device")},
    {"huge_sentinel",
     "a sentinel past the read bound reads as no sentinel",
     odd_sentinel_failures(fmt::format("last-seen-version.json read as nothing: it is a regular file of {} bytes, past "
                                       "the bound of {} bytes",
                                       (std::size_t{17} << 20) + 21, testkit::READ_BOUND))},
    {"huge_spool_body",
     "a 16 MB body is cut in every message that shows it",
     {all_with(REFERENCE, R"(reason missing required substring: "<kov-version-changelog>")"),
      {ECHO_SPAWN, {"got: xxxx", BODY_CUT}},
      {MULTI_STEP, {"expected step_count=5; got: xxxx", BODY_CUT}},
      {SINGLE_STEP, {"got: xxxx", BODY_CUT}},
      {FLOOR, {"step_count must floor to 1 (defect 1); got: xxxx", BODY_CUT}},
      {SELF_SPOOL, {"got: xxxx", BODY_CUT}}}},
    {"locked_notice_on_equal",
     "a daemon holding the spool's lock cannot hide the row it guards",
     {all_with(EQUAL, "match must not enqueue a version-change row")},
     std::nullopt,
     {EQUAL}},
    {"notice_in_non_utf8_perch",
     "the spool scan reaches a perch folder whose name is not UTF-8",
     {{NO_PERCH,
       {"no-perch case must not create any version-change spool row (found one at ",
        "/veskery/stray\xEF\xBF\xBD)"}}}},

    {"abort_in_hook", "the exit check of every hook scenario (death by a signal)",
     hook_scenarios_died_of("signal: 6 (SIGABRT)")},
    {"exit_1_after_queue",
     "the exit check of the mismatch scenarios",
     {all_with(REFERENCE, "vesk exited non-zero: exit status: 1"), all_with(ECHO_SPAWN, "exit non-zero: exit status: 1"),
      all_with(MULTI_STEP, "exit non-zero: exit status: 1"), all_with(SINGLE_STEP, "exit non-zero: exit status: 1"),
      all_with(FLOOR, "exit non-zero: exit status: 1"), all_with(NO_STDOUT, PLAIN_EXIT),
      all_with(SELF_SPOOL, PLAIN_EXIT)}},
    {"stdout_on_mismatch",
     "the empty-stdout check of the mismatch scenarios",
     {all_with(REFERENCE, STDOUT_MISMATCH), all_with(ECHO_SPAWN, STDOUT_MISMATCH), all_with(MULTI_STEP, STDOUT_MISMATCH),
      all_with(SINGLE_STEP, STDOUT_SINGLE), all_with(NO_STDOUT, STDOUT_NO_STDOUT)},
     Reproduction{SINGLE_STEP,
                  [](const Reproduced& run) {
                    mismatch_ran(run);
                    EXPECT_TRUE(suite::contains(run.vesk_stdout, "<old>1.10.9</old>")) << run.vesk_stdout;
                    EXPECT_EQ(suite::count_version_change_rows(run.folder, OWN_PERCH), 1);
                    EXPECT_EQ(suite::read_sentinel(run.folder), R"({"version":"1.10.10"})");
                  }}},
    {"flood_stdout_on_mismatch",
     "the cut of a huge stdout in the empty-stdout messages",
     {{REFERENCE, {STDOUT_MISMATCH, "got: vesk: flood begins\nxxxx", FLOOD_CUT, "xxxx\nvesk: flood ends"}},
      {ECHO_SPAWN, {STDOUT_MISMATCH, "got: vesk: flood begins\nxxxx", FLOOD_CUT, "xxxx\nvesk: flood ends"}},
      {MULTI_STEP, {STDOUT_MISMATCH, "got: vesk: flood begins\nxxxx", FLOOD_CUT, "xxxx\nvesk: flood ends"}},
      {SINGLE_STEP, {STDOUT_SINGLE, "got: vesk: flood begins\nxxxx", FLOOD_CUT, "xxxx\nvesk: flood ends"}},
      {NO_STDOUT, {STDOUT_NO_STDOUT, "got: vesk: flood begins\nxxxx", FLOOD_CUT, "xxxx\nvesk: flood ends"}}}},
    {"notice_to_stdout_transport",
     "the spool-exists check (the notice goes to stdout, not the spool)",
     {all_with(REFERENCE, STDOUT_MISMATCH), all_with(ECHO_SPAWN, STDOUT_MISMATCH), all_with(MULTI_STEP, STDOUT_MISMATCH),
      all_with(SINGLE_STEP, STDOUT_SINGLE), all_with(FLOOR, BODY_MISSING), all_with(NO_STDOUT, STDOUT_NO_STDOUT),
      {SELF_SPOOL, {"spool DB must exist at ", "/veskery/test-vesk/spool.db (transport regression — hotfix-260517-6om)"}}},
     Reproduction{SELF_SPOOL,
                  [](const Reproduced& run) {
                    mismatch_ran(run);
                    EXPECT_TRUE(suite::contains(run.vesk_stdout, "<kov-version-changelog>")) << run.vesk_stdout;
                    EXPECT_FALSE(fs::exists(suite::spool_db_path(run.folder, OWN_PERCH)));
                    EXPECT_EQ(suite::read_sentinel(run.folder), R"({"version":"1.10.10"})");
                  }}},
    {"no_perch_stdout",
     "the no-perch stdout check",
     {all_with(NO_PERCH, "no-perch must produce no stdout; got: vesk: no perch for this session")}},
    {"no_step_floor", "the floor check", {all_with(FLOOR, "step_count must floor to 1 (defect 1); got: ")}},
    {"unfloored_count_leaks",
     "the never-zero check",
     {all_with(FLOOR, "step_count must NEVER render 0 for a real transition; got: ")}},
    {"off_by_one_steps",
     "the multi-step count (the floor hides the error for one step)",
     {{MULTI_STEP, {"expected step_count=5; got: ", "<step_count>4</step_count>"}}},
     Reproduction{MULTI_STEP,
                  [](const Reproduced& run) {
                    mismatch_ran(run);
                    EXPECT_EQ(run.vesk_stdout, "");
                    const auto body = suite::latest_version_change_body(run.folder, OWN_PERCH);
                    ASSERT_TRUE(body.has_value());
                    EXPECT_TRUE(suite::contains(*body, "<old>1.10.5</old>")) << *body;
                    EXPECT_TRUE(suite::contains(*body, "<step_count>4</step_count>")) << *body;
                  }}},
    {"step_count_includes_old",
     "the single-step count",
     {all_with(REFERENCE, R"(reason missing required substring: "<step_count>1</step_count>")"),
      {MULTI_STEP, {"expected step_count=5; got: ", "<step_count>6</step_count>"}},
      {SINGLE_STEP, {"got: ", "<step_count>2</step_count>"}},
      all_with(FLOOR, "step_count must floor to 1 (defect 1); got: ")}},
    {"old_new_swapped",
     "the old-version checks",
     {all_with(REFERENCE, R"(reason missing required substring: "<old>1.10.9</old>")"),
      {SINGLE_STEP, {"got: ", "<old>1.10.10</old>"}}, {SELF_SPOOL, {"got: ", "<old>1.10.10</old>"}}}},
    {"old_version_blank",
     "the old-version checks alone (a swap would also trip the new-version checks)",
     {all_with(REFERENCE, R"(reason missing required substring: "<old>1.10.9</old>")"),
      {SINGLE_STEP, {"got: ", "<old></old>"}}, {SELF_SPOOL, {"got: ", "<old></old>"}}}},
    {"new_version_prefixed",
     "the new-version checks",
     {all_with(REFERENCE, R"(reason missing required substring: "<new>1.10.10</new>")"),
      {SINGLE_STEP, {"got: ", "<new>v1.10.10</new>"}}, {SELF_SPOOL, {"got: ", "<new>v1.10.10</new>"}}}},
    {"kov_block_missing",
     "the block-tag checks",
     {all_with(REFERENCE, R"(reason missing required substring: "<kov-version-changelog>")"),
      {ECHO_SPAWN, {"got: ", "<kov-version>"}}, {SINGLE_STEP, {"got: ", "<kov-version>"}},
      {SELF_SPOOL, {"got: ", "<kov-version>"}}}},
    {"two_rows", "the one-row check", {all_with(FLOOR, "exactly one version-change row expected")}},
    {"blob_body",
     "the body-present checks (a BLOB is no text)",
     {all_with(REFERENCE, REFERENCE_BODY_MISSING), all_with(ECHO_SPAWN, ECHO_BODY_MISSING),
      all_with(MULTI_STEP, BODY_MISSING), all_with(SINGLE_STEP, BODY_MISSING), all_with(FLOOR, BODY_MISSING),
      all_with(SELF_SPOOL, BODY_MISSING)}},
    {"other_table_shape",
     "the body-present checks (a messages table of another shape)",
     {all_with(REFERENCE, REFERENCE_BODY_MISSING), all_with(ECHO_SPAWN, ECHO_BODY_MISSING),
      all_with(MULTI_STEP, BODY_MISSING), all_with(SINGLE_STEP, BODY_MISSING), all_with(FLOOR, BODY_MISSING),
      all_with(SELF_SPOOL, BODY_MISSING)}},
    {"notice_on_equal", "the equal-versions row count", {all_with(EQUAL, "match must not enqueue a version-change row")}},
    {"equal_rewrites_layout", "the equal-versions sentinel comparison", {all_with(EQUAL, "sentinel must be unchanged")}},
    {"chatty_early_return",
     "the empty-stdout checks of the equal and guard scenarios",
     {all_with(EQUAL, "match must produce no stdout (hotfix-260517-6om); got: vesk: nothing to announce"),
      all_with(NO_PERCH, "no-perch must produce no stdout; got: vesk: nothing to announce"),
      all_with(STOP_HOOK, "stop_hook_active must produce no stdout; got: vesk: nothing to announce"),
      all_with(ECHO_GUARD, "guard must produce no stdout; got: vesk: nothing to announce")}},
    {"sentinel_removed_on_early_return",
     "the sentinel-present checks of the equal and guard scenarios",
     {all_with(EQUAL, NO_VALUE), all_with(NO_PERCH, NO_VALUE), all_with(STOP_HOOK, NO_VALUE),
      all_with(ECHO_GUARD, NO_VALUE)}},
    {"notice_on_first_install",
     "the first-install row count",
     {all_with(FIRST_INSTALL, "first-install must not enqueue version-change rows")}},
    {"first_install_stdout",
     "the first-install and malformed (JSON) stdout checks",
     {all_with(FIRST_INSTALL, "first-install must produce empty stdout (hotfix-260517-6om); got stdout: vesk: welcome"),
      all_with(MALFORMED, "malformed sentinel must NOT trigger stdout (hotfix-260517-6om); got: vesk: welcome")}},
    {"first_install_no_sentinel",
     "the sentinel-created check, and the malformed rewrite check",
     {all_with(FIRST_INSTALL, "sentinel must be created; perch dir exists? stderr="),
      {MALFORMED, {"sentinel must be silently rewritten to current version; got: ", "$(echo pwned)"}}}},
    {"first_install_empty_sentinel",
     "the first-install current-version check",
     {all_with(FIRST_INSTALL, "sentinel must contain current version; got: {}")}},
    {"notice_on_malformed",
     "the malformed (JSON) row count",
     {all_with(MALFORMED, "malformed sentinel must not enqueue a version-change row")}},
    {"malformed_sentinel_deleted", "the malformed (JSON) sentinel-present check", {all_with(MALFORMED, "sentinel must be rewritten")}},
    {"malformed_keeps_garbage",
     "the garbage check",
     {all_with(MALFORMED, "rewritten sentinel must not retain garbage; got: ")}},
    {"abort_on_non_json_sentinel", "the non-JSON block's exit check", {all_with(MALFORMED, PLAIN_EXIT)}},
    {"echo_non_json_sentinel",
     "the non-JSON block's stdout check",
     {all_with(MALFORMED,
               "malformed JSON sentinel must NOT trigger stdout (hotfix-260517-6om); got: vesk: ignoring sentinel "
               "not-json-at-all-just-garbage")}},
    {"notice_on_non_json_sentinel",
     "the non-JSON block's row count",
     {all_with(MALFORMED, "malformed JSON sentinel must not enqueue a version-change row")}},
    {"non_json_sentinel_deleted", "the non-JSON block's sentinel-present check", {all_with(MALFORMED, "sentinel must be rewritten")}},
    {"non_json_left_alone",
     "the non-JSON block's rewrite check",
     {all_with(MALFORMED, "sentinel must be silently rewritten to current version; got: not-json-at-all-just-garbage")}},
    {"notice_without_perch",
     "the no-perch spool scan",
     {{NO_PERCH, {"no-perch case must not create any version-change spool row (found one at ", "/veskery/stray)"}}}},
    {"sentinel_rewritten_without_perch",
     "the no-perch sentinel comparison",
     {all_with(NO_PERCH, "sentinel must be unchanged when perch absent")}},
    {"stop_hook_ignored",
     "the stop-hook row count",
     {all_with(STOP_HOOK, "stop_hook_active must short-circuit before spool enqueue (Pitfall 4)")}},
    {"stop_hook_stdout",
     "the stop-hook stdout check",
     {all_with(STOP_HOOK, R"(stop_hook_active must produce no stdout; got: {"decision":"approve"})")}},
    {"stop_hook_sentinel_write", "the stop-hook sentinel comparison", {all_with(STOP_HOOK, "sentinel must be unchanged")}},
    {"echo_guard_ignored", "the echo-guard row count", {all_with(ECHO_GUARD, "guard must skip spool enqueue")}},
    {"echo_guard_stdout", "the echo-guard stdout check", {all_with(ECHO_GUARD, "guard must produce no stdout; got: vesk: inside")}},
    {"echo_guard_after_sentinel",
     "the echo-guard sentinel comparison",
     {all_with(ECHO_GUARD, "guard runs BEFORE mismatch check + sentinel write — sentinel must be unchanged")}},
    {"sentinel_not_rewritten",
     "the rewritten-to-new-version checks",
     {all_with(ECHO_SPAWN, "sentinel must be rewritten to NEW version on the mismatch path; got: "),
      all_with(SINGLE_STEP, "sentinel must be rewritten to NEW version; got: "),
      all_with(NO_STDOUT, R"(assertion failed: sentinel.contains("1.10.10"))")},
     Reproduction{SINGLE_STEP,
                  [](const Reproduced& run) {
                    mismatch_ran(run);
                    EXPECT_EQ(run.vesk_stdout, "");
                    EXPECT_EQ(suite::count_version_change_rows(run.folder, OWN_PERCH), 1);
                    EXPECT_EQ(suite::read_sentinel(run.folder), R"({"version":"1.10.9"})");
                  }}},
    {"sentinel_deleted",
     "the sentinel-present checks of the mismatch scenarios",
     {all_with(ECHO_SPAWN, "sentinel must exist"), all_with(SINGLE_STEP, "sentinel must still exist"),
      all_with(NO_STDOUT, NO_VALUE)}},
    {"echo_commune_after_notice",
     "the psyche-marker check",
     {{ECHO_SPAWN,
       {".more-done was created at ",
        "/veskery/test-live-psyche/.more-done — version-block emission should have early-returned BEFORE "
        "spawn_echo_commune_if_live (REVIEW-FIX #2 broken)"}}}},
    {"more_done_in_live",
     "the marker sweep",
     {{ECHO_SPAWN, {".more-done found at ", "/veskery/test-live/.more-done — early-return on Emitted is broken"}}}},
    {"notice_in_psyche", "the live-perch body check", {all_with(ECHO_SPAWN, ECHO_BODY_MISSING)}},
    {"init_signoff_envelope",
     "the envelope check",
     {all_with(SELF_SPOOL, R"(version-change body must not match INIT_SIGNOFF envelope shape: <event type="init_signoff">)")}},
    {"init_signoff_envelope_upper",
     "the envelope check, in capitals",
     {all_with(SELF_SPOOL, R"(version-change body must not match INIT_SIGNOFF envelope shape: <EVENT TYPE="INIT_SIGNOFF">)")}},
    {"missing_closing_tag",
     "reference fragment 2",
     {all_with(REFERENCE, R"(reason missing required substring: "</kov-version-changelog>")")}},
    {"expanded_plugin_root",
     "reference fragment 6",
     {all_with(REFERENCE,
               R"(reason missing required substring: "<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>")")}},
    {"unquoted_options",
     "reference fragment 7",
     {all_with(REFERENCE, R"(reason missing required substring: "\"Yes, full changelog\"")")}},
    {"unfilled_old_date",
     "the placeholder check",
     {all_with(REFERENCE, "reason contains unsubstituted placeholder \"{old_date}\" — fmt template regression\nfull reason:\n")}},
    {"remind_exit_0_without_arg",
     "the missing-argument exit check",
     {all_with(REMIND_MISSING, "missing positional must exit non-zero (CLI11-emitted); got: exit status: 0")}},
    {"remind_silent_missing_arg",
     "the missing-argument stderr check",
     {all_with(REMIND_MISSING, "CLI11 must emit usage / error to stderr")}},
    {"remind_non_semver_exit_2", "the non-semver exit code", {all_with(REMIND_NON_SEMVER, "non-semver arg must exit 1; stderr=")}},
    {"remind_vague_error",
     "the semver-named check",
     {all_with(REMIND_NON_SEMVER, "stderr must mention `semver`; got: vesk version-remind: invalid version")}},
    {"remind_writes_before_validating",
     "the no-sentinel-on-failure check",
     {all_with(REMIND_NON_SEMVER, "sentinel must not be written on validation failure")},
     Reproduction{REMIND_NON_SEMVER,
                  [](const Reproduced& run) {
                    EXPECT_EQ(run.status, 1);
                    EXPECT_EQ(suite::read_sentinel(run.folder), R"({"version":"not-a-version"})");
                  }}},
    {"remind_refuses_rollback", "the rollback exit check", {all_with(REMIND_ROLLBACK, "exit non-zero: exit status: 1")}},
    {"remind_spaced_json",
     "the rollback fragment check",
     {all_with(REMIND_ROLLBACK, R"(sentinel rolled back to 1.10.9; got: {"version": "1.10.9"})")}},
    {"remind_deletes_sentinel", "the rollback sentinel-present check", {all_with(REMIND_ROLLBACK, "sentinel must exist")}},
};

// A private workspace: the suite copied beside a product, a working folder
// that may hold the reference file, a TMPDIR of its own, and a tree outside
// the sandboxes (with a folder only its owner may read) that nothing the
// suite does may change.
class Workspace {
 public:
  explicit Workspace(std::optional<fs::path> product) {
    fs::create_directories(bin());
    fs::create_directories(cwd() / "tests" / "fixtures");
    fs::create_directories(tmp());
    fs::create_directories(attic());
    fs::create_directories(outside() / "locked");
    suite::write_file_exact(outside() / "locked" / "kept", "outside the sandbox");
    suite::write_file_exact(outside() / "note", "outside too");
    fs::permissions(outside() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    fs::copy_file(SUITE_EXECUTABLE, bin() / "version_changelog");
    if (product) fs::copy_file(*product, bin() / "vesk");
  }
  fs::path bin() const { return root_.path() / "bin"; }
  fs::path cwd() const { return root_.path() / "cwd"; }
  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path outside() const { return root_.path() / "outside"; }
  fs::path attic() const { return root_.path() / "attic"; }
  fs::path children_log() const { return root_.path() / "children.log"; }
  fs::path reference() const { return cwd() / "tests" / "fixtures" / "version_changelog_block_reference.txt"; }
  fs::path report() const { return root_.path() / "report.json"; }
  fs::path root() const { return root_.path(); }

 private:
  testkit::TempDir root_{"vesk-matrix"};
};

// Every entry below `root` with its mode and, for a file, its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    std::string what = fmt::format("mode {:o}", status.st_mode);
    if (entry.is_regular_file()) what += " " + suite::read_utf8_file(entry.path()).value_or("<unreadable>");
    tree[fs::relative(entry.path(), root).string()] = what;
  }
  return tree;
}

struct SuiteRun {
  testkit::CapturedOutput output;
  std::map<std::string, std::string> failures;  // scenario -> its failure report
  std::map<std::string, std::string> reproducers;  // scenario -> its "reproducer" property
  std::set<std::string> ran;
};

// GoogleTest's JSON report escapes each byte of a multi-byte character as its
// own \u00XX; put the bytes back together.
std::string report_bytes(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      bytes += static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// Runs the suite with the double's hooks into the workspace; a suite that
// died writes no report, and then nothing ran.
SuiteRun run_suite(const Workspace& ws, testkit::EnvEdits edits) {
  edits.push_back({"TMPDIR", ws.tmp().string()});
  edits.push_back({"VESK_DOUBLE_CHILD_LOG", ws.children_log().string()});
  edits.push_back({"VESK_DOUBLE_OUTSIDE", ws.outside().string()});
  edits.push_back({"VESK_DOUBLE_ATTIC", ws.attic().string()});
  const testkit::ChildCommand command{ws.bin() / "version_changelog",
                                      {"--gtest_output=json:" + ws.report().string()},
                                      std::move(edits),
                                      std::nullopt,
                                      ws.cwd(),
                                      std::nullopt};
  SuiteRun run{testkit::run_child(command), {}, {}, {}};
  if (!fs::exists(ws.report())) return run;
  const auto report = nlohmann::json::parse(testkit::read_file(ws.report()));
  for (const auto& group : report.at("testsuites")) {
    for (const auto& test : group.at("testsuite")) {
      const std::string name = test.at("name");
      run.ran.insert(name);
      if (test.contains("reproducer")) run.reproducers[name] = report_bytes(test.at("reproducer").get<std::string>());
      if (!test.contains("failures")) continue;
      std::string text;
      for (const auto& failure : test.at("failures")) text += report_bytes(failure.at("failure").get<std::string>()) + "\n";
      run.failures[name] = text;
    }
  }
  return run;
}

std::set<std::string> names_of(const std::map<std::string, std::string>& failures) {
  std::set<std::string> names;
  for (const auto& [name, text] : failures) names.insert(name);
  return names;
}

void expect_all_ran(const SuiteRun& run) {
  EXPECT_EQ(run.ran, std::set<std::string>(all_scenarios.begin(), all_scenarios.end()))
      << suite::decode_lossy_utf8(run.output.stdout_bytes);
}

void expect_no_leftovers(const Workspace& ws) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(ws.tmp())) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << "sandboxes left behind, first: " << (left.empty() ? "" : left.front());
}

// The processes the double left behind, each of which the suite must have
// ended; any still there is ended when the test ends, however it ends.
class LeftBehind {
 public:
  explicit LeftBehind(fs::path log) : log_(std::move(log)) {}
  LeftBehind(const LeftBehind&) = delete;
  LeftBehind& operator=(const LeftBehind&) = delete;
  ~LeftBehind() {
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> found;
    // Absent until the double leaves a process behind.
    std::istringstream in(testkit::read_regular_file(log_).bytes.value_or(""));
    for (pid_t pid; in >> pid;) {
      if (pid > 0) found.push_back(pid);
    }
    return found;
  }

 private:
  fs::path log_;
};

// No process the suite started is left: the run of the suite left nothing
// for us to end, and every process the double logged is gone.
void expect_no_process_left(const SuiteRun& run, const LeftBehind& children) {
  EXPECT_EQ(run.output.left_running, 0u) << "the suite left processes running";
  for (pid_t pid : children.pids()) EXPECT_TRUE(testkit::leftover_gone(pid)) << "still running: " << pid;
}

// Runs the script with sh from an empty folder, TMPDIR pointing at another,
// against the same faulty double, and checks it made its folder and nothing else.
void run_reproducer(const Workspace& ws, std::string_view fault, const std::string& script,
                    const Reproduction& reproduction) {
  const fs::path tmp = ws.root() / "repro-tmp", cwd = ws.root() / "repro-cwd", file = ws.root() / "repro.sh";
  fs::create_directories(tmp);
  fs::create_directories(cwd);
  suite::write_file_exact(file, script);
  testkit::ChildProcess shell({"/bin/sh",
                               {file.string()},
                               {{"VESK_DOUBLE_FAULT", std::string(fault)}, {"TMPDIR", tmp.string()}},
                               std::nullopt,
                               cwd,
                               std::nullopt});
  const std::string pid = std::to_string(shell.pid());
  const auto output = shell.wait();
  const std::string text = suite::decode_lossy_utf8(output.stdout_bytes);
  ASSERT_TRUE(output.status.success()) << output.status.describe() << "\n" << text
                                       << suite::decode_lossy_utf8(output.stderr_bytes);

  // The script's own last two lines follow whatever vesk printed.
  const auto status_at = text.rfind("vesk exit status: ");
  ASSERT_NE(status_at, std::string::npos) << text;
  std::istringstream tail(text.substr(status_at));
  std::string status_line, folder_line;
  std::getline(tail, status_line);
  std::getline(tail, folder_line);
  ASSERT_TRUE(folder_line.starts_with("folder: ")) << text;
  const Reproduced run{std::stoi(status_line.substr(18)), text.substr(0, status_at), folder_line.substr(8)};

  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(tmp)) made.push_back(entry.path());
  EXPECT_EQ(made, std::vector<fs::path>{run.folder}) << "the folder must be all it creates";
  EXPECT_TRUE(fs::is_empty(cwd)) << "nothing may land in the working folder";
  const auto record = suite::read_utf8_file(suite::perch_dir(run.folder, OWN_PERCH) / "info.json");
  if (record) {
    EXPECT_TRUE(suite::contains(*record, fmt::format(R"("pid":{},"parent_pid":{},)", pid, pid))) << *record;
  }
  reproduction.shows(run);
}

class FaultMatrix : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, FailsExactlyTheScenariosThatNameTheFault) {
  const Row& row = GetParam();
  if (leaves_a_daemon.contains(row.fault) && !testkit::become_subreaper()) {
    GTEST_SKIP() << "this system does not re-parent orphans to the suite: a daemon of vesk's is not found";
  }
  Workspace ws(fs::path(DOUBLE_EXECUTABLE));
  fs::copy_file(REFERENCE_FILE, ws.reference());
  const auto outside_before = tree_of(ws.outside());
  const LeftBehind children(ws.children_log());
  const auto run = run_suite(ws, {{"VESK_DOUBLE_FAULT", std::string(row.fault)}});
  const std::string stderr_text = suite::decode_lossy_utf8(run.output.stderr_bytes);

  // Whatever the fault, nothing is left and nothing outside changed.
  expect_no_leftovers(ws);
  expect_no_process_left(run, children);
  EXPECT_EQ(tree_of(ws.outside()), outside_before) << "the tree outside the sandboxes changed";
  for (const std::string& note : row.notes) EXPECT_TRUE(suite::contains(stderr_text, note)) << note << "\n" << stderr_text;

  if (row.suite_dies_of) {
    EXPECT_EQ(run.output.status.signal, row.suite_dies_of) << run.output.status.describe() << "\n" << stderr_text;
    return;
  }
  expect_all_ran(run);
  std::set<std::string> expected;
  for (const auto& failure : row.failures) expected.insert(std::string(failure.scenario));
  EXPECT_EQ(names_of(run.failures), expected) << "row reaches: " << row.reaches;
  for (const auto& failure : row.failures) {
    auto found = run.failures.find(std::string(failure.scenario));
    if (found == run.failures.end()) continue;
    for (std::string_view says : failure.says) {
      EXPECT_TRUE(suite::contains(found->second, says))
          << failure.scenario << " should report: " << says << "\nit reported:\n" << found->second;
    }
    // Every failure after a run of vesk names the run's exit status and has
    // a reproducer, and no captured text makes a report huge.
    EXPECT_TRUE(suite::contains(found->second, "vesk run ended: ")) << found->second;
    EXPECT_TRUE(run.reproducers.contains(found->first)) << found->first;
    EXPECT_LT(found->second.size(), 4 * suite::SHOWN_TEXT_LIMIT) << failure.scenario;
  }
  EXPECT_EQ(run.output.status.success(), expected.empty());
  EXPECT_EQ(names_of(run.reproducers), names_of(run.failures)) << "a reproducer for each failure, and only then";

  // One note for each run that left a process, and only then.
  for (std::string_view scenario : all_scenarios) {
    EXPECT_EQ(suite::contains(stderr_text, suite::left_running_note(scenario, 1)),
              row.leaves_a_process.contains(scenario))
        << scenario << "\n" << stderr_text;
  }

  if (row.reproduce) {
    const auto found = run.reproducers.find(std::string(row.reproduce->scenario));
    ASSERT_NE(found, run.reproducers.end());
    run_reproducer(ws, row.fault, found->second, *row.reproduce);
  }
}

// Named by fault, so one row runs with --gtest_filter='*/two_rows'.
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(fault_rows),
                         [](const testing::TestParamInfo<Row>& row) { return testing::PrintToString(row.param); });

TEST(FaultList, EveryFaultHasOneRowAndEveryRowAKnownFault) {
  std::multiset<std::string_view> rows;
  for (const Row& row : fault_rows) {
    if (!row.fault.empty()) rows.insert(row.fault);
  }
  for (std::string_view fault : faults::ALL) EXPECT_EQ(rows.count(fault), 1u) << "rows for " << fault;
  for (std::string_view fault : rows) EXPECT_TRUE(faults::known(fault)) << "no such fault: " << fault;
}

TEST(FaultList, TheDoubleRefusesAnUnknownFault) {
  const auto output = testkit::run_child({DOUBLE_EXECUTABLE,
                                          {"hook-idle"},
                                          {{"VESK_DOUBLE_FAULT", "sentinel_not_rewriten"}},
                                          std::string(R"({"session_id":"test-session"})"),
                                          std::nullopt,
                                          std::nullopt});
  EXPECT_EQ(output.status.code, 2);
  EXPECT_TRUE(suite::contains(suite::decode_lossy_utf8(output.stderr_bytes),
                              "vesk double: unknown fault 'sentinel_not_rewriten'"));
  EXPECT_EQ(output.stdout_bytes, "");
}

TEST(FaultMatrixStandIn, PassesAllSixteen) {
  Workspace ws(fs::path(STAND_IN_EXECUTABLE));
  fs::copy_file(REFERENCE_FILE, ws.reference());
  const auto run = run_suite(ws, {});
  expect_all_ran(run);
  EXPECT_TRUE(run.failures.empty()) << testing::PrintToString(names_of(run.failures));
  EXPECT_EQ(suite::decode_lossy_utf8(run.output.stderr_bytes).find("NOTE:"), std::string::npos);
  expect_no_leftovers(ws);
}

// A vesk the suite cannot start, and what each kind of scenario must say:
// "{}" stands for the path of vesk beside the suite.
struct UnstartableRow {
  const char* description;
  void (*place)(const fs::path& vesk);
  std::string_view hook_says;
  std::string_view remind_says;
};

void PrintTo(const UnstartableRow& row, std::ostream* os) { *os << row.description; }

const std::set<std::string_view> remind_scenarios{REMIND_MISSING, REMIND_NON_SEMVER, REMIND_ROLLBACK};

class UnstartableProduct : public testing::TestWithParam<UnstartableRow> {};

TEST_P(UnstartableProduct, EveryScenarioFailsWithTheErrorOfItsCommand) {
  Workspace ws(std::nullopt);
  const fs::path vesk = ws.bin() / "vesk";
  GetParam().place(vesk);
  const auto run = run_suite(ws, {});
  expect_all_ran(run);
  EXPECT_EQ(names_of(run.failures), std::set<std::string>(all_scenarios.begin(), all_scenarios.end()));
  for (const auto& [name, text] : run.failures) {
    const std::string_view says = remind_scenarios.contains(name) ? GetParam().remind_says : GetParam().hook_says;
    const std::string expected = fmt::format(fmt::runtime(says), vesk.string());
    EXPECT_TRUE(suite::contains(text, expected)) << name << " should report: " << expected << "\nit reported:\n" << text;
  }
  EXPECT_TRUE(run.reproducers.empty()) << "nothing ran, so nothing to reproduce";
  expect_no_leftovers(ws);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnstartableProduct,
    testing::Values(
        UnstartableRow{"absent", [](const fs::path&) {}, "vesk binary must be built: {}: No such file or directory",
                       "vesk binary must be built: {}: No such file or directory"},
        UnstartableRow{"without the execute bit",
                       [](const fs::path& vesk) {
                         fs::copy_file(STAND_IN_EXECUTABLE, vesk);
                         fs::permissions(vesk, fs::perms::owner_read | fs::perms::owner_write);
                       },
                       "vesk binary must be built: {}: Permission denied",
                       "vesk binary must be built: {}: Permission denied"},
        UnstartableRow{"in an unknown format",
                       [](const fs::path& vesk) {
                         suite::write_file_exact(vesk, std::string("\x7f" "ELF but not really\x01\x02", 20));
                         fs::permissions(vesk, fs::perms::owner_all);
                       },
                       "vesk hook-idle subprocess: cannot start {}: Exec format error",
                       "vesk version-remind subprocess: cannot start {}: Exec format error"}),
    [](const testing::TestParamInfo<UnstartableRow>& row) {
      std::string name = row.param.description;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// The environment each child saw: the suite's own, guarded per block, plus the
// command's edits. A later scenario must see nothing of an earlier one.
TEST(FaultMatrixEnvironment, EveryChildSeesOnlyItsOwnBlock) {
  Workspace ws(fs::path(DOUBLE_EXECUTABLE));
  fs::copy_file(REFERENCE_FILE, ws.reference());
  const auto log = ws.root() / "env.log";
  const auto run = run_suite(ws, {{"VESK_DOUBLE_ENV_LOG", log.string()},
                                  {"KOV_OVERRIDE_PKG_VERSION", "9.9.9"},
                                  {"KOV_HOME", "/outer/home"},
                                  {"CLAUDE_PLUGIN_ROOT", "/outer/root"}});
  EXPECT_TRUE(run.failures.empty()) << testing::PrintToString(names_of(run.failures));

  std::istringstream in(testkit::read_file(log));
  std::set<std::string> homes;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::vector<std::string> field;
    std::stringstream fields(line);
    for (std::string part; std::getline(fields, part, '|');) field.push_back(part);
    ASSERT_EQ(field.size(), 5u) << line;
    const auto& [command, argument, home, root, version] = std::tie(field[0], field[1], field[2], field[3], field[4]);
    EXPECT_EQ(home, root) << line;
    EXPECT_TRUE(home.starts_with(ws.tmp().string())) << line;
    EXPECT_TRUE(homes.insert(home).second) << "a sandbox was reused: " << line;
    const bool versionless = command == "version-remind" && argument != "1.10.9";
    EXPECT_EQ(version, versionless ? "<unset>" : "1.10.10") << line;
  }
  EXPECT_GT(lines, 0);
}

struct ReferenceRow {
  const char* description;
  std::optional<std::string> (*content)(const std::string& reference);  // nothing: no file
  std::string_view note;  // the expected note, or "" for none
};

void PrintTo(const ReferenceRow& row, std::ostream* os) { *os << row.description; }

constexpr std::string_view MISSING_NOTE =
    "NOTE: reference file at tests/fixtures/version_changelog_block_reference.txt missing. Regenerate via `";
constexpr std::string_view DIFFERS_NOTE =
    "NOTE: reference file at tests/fixtures/version_changelog_block_reference.txt differs from live output. "
    "Regenerate via `";

class ReferenceNotes : public testing::TestWithParam<ReferenceRow> {};

TEST_P(ReferenceNotes, AtMostOneNoteAndTheScenarioPasses) {
  Workspace ws(fs::path(STAND_IN_EXECUTABLE));
  const std::string reference = testkit::read_file(REFERENCE_FILE);
  if (auto content = GetParam().content(reference)) suite::write_file_exact(ws.reference(), *content);
  const auto run = run_suite(ws, {});
  EXPECT_TRUE(run.failures.empty()) << testing::PrintToString(names_of(run.failures));

  const std::string stderr_text = suite::decode_lossy_utf8(run.output.stderr_bytes);
  std::vector<std::string> notes;
  std::stringstream lines(stderr_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("NOTE:")) notes.push_back(line);
  }
  if (GetParam().note.empty()) {
    EXPECT_TRUE(notes.empty()) << stderr_text;
  } else {
    ASSERT_EQ(notes.size(), 1u) << stderr_text;
    EXPECT_TRUE(notes.front().starts_with(GetParam().note)) << notes.front();
    EXPECT_TRUE(notes.front().ends_with("`.")) << notes.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReferenceNotes,
    testing::Values(
        ReferenceRow{"equal", [](const std::string& r) -> std::optional<std::string> { return r; }, ""},
        ReferenceRow{"absent", [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                     MISSING_NOTE},
        ReferenceRow{"equal but for surrounding white space",
                     [](const std::string& r) -> std::optional<std::string> { return "\n\n  " + r + "\n\n\t"; }, ""},
        ReferenceRow{"one interior character differs",
                     [](const std::string& r) -> std::optional<std::string> {
                       std::string changed = r;
                       changed[changed.size() / 2] = changed[changed.size() / 2] == 'x' ? 'y' : 'x';
                       return changed;
                     },
                     DIFFERS_NOTE},
        ReferenceRow{"not UTF-8", [](const std::string& r) -> std::optional<std::string> { return r + "\xff"; },
                     MISSING_NOTE}));

}  // namespace
