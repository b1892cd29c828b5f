#include "fault_rows.hpp"

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "faults.hpp"
#include "suite/fixtures.hpp"
#include "suite/sentinel.hpp"
#include "suite/text.hpp"
#include "testkit/files.hpp"
#include "testkit/process_tree.hpp"
#include "testkit/temp_dir.hpp"

namespace matrix {

#ifdef _WIN32
namespace {
// Windows has neither; the rows that send them are POSIX-only and skipped there.
constexpr int SIGUSR1 = 10;
constexpr int SIGQUIT = 3;
}  // namespace
#endif

const SystemNeed FOLDER_LINK{"a link to a folder (Wine makes no reparse point)", [](const fs::path& scratch) {
                                fs::create_directory(scratch / "target");
                                return !testkit::make_directory_link(scratch / "target", scratch / "link");
                              }};

void PrintTo(const Row& row, std::ostream* os) { *os << (row.fault.text.empty() ? "no_fault" : row.fault.text); }

std::optional<std::string> cannot_run(const Row& row) {
#ifdef _WIN32
  if (row.only_on.system == Row::System::posix) return fmt::format("no such fault on Windows: {}", row.only_on.why);
#else
  if (row.only_on.system == Row::System::windows) return fmt::format("no such fault here: {}", row.only_on.why);
#endif
  if (row.needs) {
    const testkit::TempDir scratch("vesk-probe");
    if (!row.needs->present(scratch.path())) return fmt::format("this system cannot make {}", row.needs->what);
  }
  if (row.leaves_a_daemon && !testkit::become_subreaper()) {
    return "this system does not re-parent orphans to the suite: a daemon of vesk's is not found";
  }
  return std::nullopt;
}

namespace {

// Where a row's fault exists, what it needs and what it leaves: said around the row itself.
Row posix_only(std::string_view why, Row row) {
  row.only_on = {Row::System::posix, why};
  return row;
}
Row windows_only(std::string_view why, Row row) {
  row.only_on = {Row::System::windows, why};
  return row;
}
Row needing(SystemNeed need, Row row) {
  row.needs = need;
  return row;
}
Row leaving_a_daemon(Row row) {
  row.leaves_a_daemon = true;
  return row;
}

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
constexpr std::string_view ENDLESS_VIEW = "spool.db read as nothing: its query did not finish within 3 s";
constexpr std::string_view SUPER_JOURNAL = "spool.db read as nothing: spool.db-journal names a super-journal; not followed";

Failure all_with(std::string_view scenario, std::string_view says) { return {scenario, {says}}; }

// A hot journal beside the notice's spool that names a super-journal: every
// check that the notice is there fails, and the trace says why.
std::vector<Failure> journal_naming_failures() {
  return {{REFERENCE, {REFERENCE_BODY_MISSING, SUPER_JOURNAL}}, {ECHO_SPAWN, {ECHO_BODY_MISSING, SUPER_JOURNAL}},
          {MULTI_STEP, {BODY_MISSING, SUPER_JOURNAL}},          {SINGLE_STEP, {BODY_MISSING, SUPER_JOURNAL}},
          {FLOOR, {BODY_MISSING, SUPER_JOURNAL}},               {SELF_SPOOL, {BODY_MISSING, SUPER_JOURNAL}}};
}

// The run of a mismatch: exit 0, in a folder rebuilt with the changelog and the own perch.
void mismatch_ran(const Reproduced& run) {
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(fs::is_regular_file(suite::changelog_path(run.folder)));
  EXPECT_TRUE(fs::is_regular_file(suite::perch_dir(run.folder, OWN_PERCH) / "ready"));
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

// Every hook scenario, each failure saying all of `says`.
std::vector<Failure> every_hook_scenario_with(std::vector<std::string_view> says) {
  std::vector<Failure> failures;
  for (std::string_view scenario : all_scenarios) {
    if (!remind_scenarios.contains(scenario)) failures.push_back({scenario, says});
  }
  return failures;
}

// A text formed for a row, kept for as long as the rows are.
std::string_view kept(std::string text) {
  static std::deque<std::string> texts;
  return texts.emplace_back(std::move(text));
}

// A path as the suite shows it, with the system's own separators.
std::string shown_path(std::string_view path) {
  std::string shown(path);
  std::replace(shown.begin(), shown.end(), '/', static_cast<char>(fs::path::preferred_separator));
  return shown;
}

// Every hook scenario fails at its exit check, and every report names the
// status, one of `statuses`.
std::vector<Failure> hook_scenarios_died_of(std::vector<std::string_view> statuses) {
  // A scenario whose message shows the status after `prefix`; without one, it has no message of its own.
  const auto with_message = [&](std::string_view scenario, std::string_view prefix) {
    Failure failure{scenario, {}};
    if (prefix.empty()) failure.says.push_back(PLAIN_EXIT);
    for (std::string_view status : statuses) {
      std::vector<std::string_view> says{kept(fmt::format("vesk run ended: {}", status))};
      if (!prefix.empty()) says.push_back(kept(fmt::format("{}{}", prefix, status)));
      failure.says_one_of.push_back(std::move(says));
    }
    return failure;
  };
  return {with_message(REFERENCE, "vesk exited non-zero: "),
          with_message(ECHO_SPAWN, "exit non-zero: "),
          with_message(FIRST_INSTALL, "exit non-zero: "),
          with_message(MULTI_STEP, "exit non-zero: "),
          with_message(SINGLE_STEP, "exit non-zero: "),
          with_message(FLOOR, "exit non-zero: "),
          with_message(MALFORMED, ""),
          with_message(NO_PERCH, ""),
          with_message(EQUAL, ""),
          with_message(STOP_HOOK, ""),
          with_message(NO_STDOUT, ""),
          with_message(ECHO_GUARD, ""),
          with_message(SELF_SPOOL, "")};
}

// The sentinel-present checks of the mismatch scenarios, with what stood there.
std::vector<Failure> odd_sentinel_failures(std::string found_text) {
  const std::string_view found = kept(std::move(found_text));
  return {{ECHO_SPAWN, {"sentinel must exist", found}},
          {SINGLE_STEP, {"sentinel must still exist", found}},
          {NO_STDOUT, {NO_VALUE, found}}};
}

// The rewritten-to-new-version checks, each showing the sentinel that stood
// there, when the hook wrote one that does not name the version due.
std::vector<Failure> wrong_sentinel_failures(std::string_view found, std::string_view why) {
  const auto got = [&](std::string_view message) { return kept(fmt::format("{}{}", message, found)); };
  return {all_with(ECHO_SPAWN, got("sentinel must be rewritten to NEW version on the mismatch path; got: ")),
          all_with(SINGLE_STEP, got("sentinel must be rewritten to NEW version; got: ")),
          all_with(FIRST_INSTALL, got("sentinel must contain current version; got: ")),
          all_with(MALFORMED, got("sentinel must be silently rewritten to current version; got: ")),
          {NO_STDOUT, {R"(assertion failed: sentinel.contains("1.10.10"))", kept(fmt::format("{}; it holds: {}", why, found))}}};
}

std::set<std::string_view> hook_scenarios() {
  std::set<std::string_view> hooks;
  for (std::string_view scenario : all_scenarios) {
    if (!remind_scenarios.contains(scenario)) hooks.insert(scenario);
  }
  return hooks;
}

// A leftover that does the hook's work after the exit: each scenario whose
// hook would change something names what changed; the others pass with a note.
std::vector<Failure> late_work_failures() {
  constexpr std::string_view LATE = "a process vesk left running changed last-seen-version.json";
  constexpr std::string_view HOOK = " after vesk exited; a hook's work must be done when it returns";
  const auto spool = [](std::string_view perch) { return kept(fmt::format("veskery/{}/spool.db", perch)); };
  return {{REFERENCE, {LATE, spool("reference-perch"), HOOK}},
          {ECHO_SPAWN, {LATE, spool("test-live"), HOOK}},
          {FIRST_INSTALL, {kept(fmt::format("{}{}", LATE, HOOK))}},
          {MALFORMED, {kept(fmt::format("{}{}", LATE, HOOK))}},
          {MULTI_STEP, {LATE, spool(OWN_PERCH), HOOK}},
          {SINGLE_STEP, {LATE, spool(OWN_PERCH), HOOK}},
          {FLOOR, {LATE, spool(OWN_PERCH), HOOK}},
          {NO_STDOUT, {LATE, spool(OWN_PERCH), HOOK}},
          {SELF_SPOOL, {LATE, spool(OWN_PERCH), HOOK}}};
}

const std::string BODY_CUT = fmt::format("\n[... {} bytes left out ...]\n", 16'000'000 - suite::SHOWN_TEXT_LIMIT);

}  // namespace

std::string interrupted_note(std::string_view signal) {
  return fmt::format(
      "NOTE: the suite received {}: it ended the running vesk and what that started, removed the sandbox and "
      "restored its environment, and now ends by {}.",
      signal, signal);
}

const std::vector<Row> fault_rows{
    {"", "nothing: the double without a fault behaves like the stand-in", {}},
    {"whitespace_stdout", "valid: stdout is trimmed before it is judged", {}},
    {"invalid_utf8_stderr", "valid: stderr is only shown, never judged, in hook runs", {}},
    {"sentinel_extra_members", "valid: the rewritten sentinel is judged by its member version, beside others", {}},
    {"extra_spool_rows", "valid: other senders and tables in the spool are ignored", {}},
    {"plain_more_done_in_veskery", "valid: only markers inside perch directories count", {}},
    {"flood_before_stdin", "valid: more than a pipe holds on both streams before stdin is read", {}},
    leaving_a_daemon(posix_only("the double's daemon is a setsid double fork",
     {"quiet_grandchild",
     "valid: a daemon (setsid, output detached) that sleeps is ended after each run, with a note",
     {},
     std::nullopt,
     all_scenarios})),
    leaving_a_daemon(posix_only("the double's daemon is a setsid double fork",
     {"writing_grandchild",
     "valid: a daemon that keeps filling the sandbox is ended before the sandbox is judged and removed",
     {},
     std::nullopt,
     all_scenarios})),
    {"unicode_whitespace_stdout",
     "valid: stdout of three-byte white space only (U+3000, U+1680, U+2003) passes the only-white-space checks",
     {}},

    posix_only("the double leaves a holder of its output with fork()",
     {"child_holds_output",
     "output held open past the grace: every scenario fails with a message of its own and the holder is ended",
     held_open_everywhere(),
     std::nullopt,
     all_scenarios}),
    posix_only("Windows has no process-group signals: kill(0, SIGINT)",
     {"signal_own_group",
     "`kill -INT 0` from vesk ends vesk alone: the exit checks, with the signal in every report",
     hook_scenarios_died_of({"signal: 2 (SIGINT)"})}),
    {"ctrl_c_to_own_console",
     "valid: a Ctrl+C that vesk, deaf to it, sends to all that share its console (on POSIX `kill -INT 0`) misses the "
     "suite",
     {}},
    windows_only("only Windows starts a process under a parent other than its caller",
     {"start_under_the_suite",
     "valid: a process vesk starts under the suite, where it would join the suite's job, is refused on Windows and "
     "ended with the run under Wine, where vesk may rewrite the suite's access list first",
     {}}),
    leaving_a_daemon(posix_only("the double hangs ignoring SIGTERM and sends SIGINT to the suite, POSIX signals",
     {"interrupt_suite_while_hung",
     "SIGINT to the suite while vesk hangs ignoring SIGTERM, with a daemon running",
     {},
     std::nullopt,
     {},
     {interrupted_note("SIGINT")},
     SIGINT})),
    posix_only("the double sends SIGTERM to the suite, a POSIX signal",
     {"terminate_suite", "`kill -TERM $PPID` from vesk", {}, std::nullopt, {}, {interrupted_note("SIGTERM")}, SIGTERM}),
    // A signal from vesk that asks for no end fails the run it came from, and
    // the suite goes on; a process that hops ids and sessions cannot outrun
    // the sweep (its note counts every id it took, so no run's note says "1 process").
    posix_only("the double sends SIGUSR1 to the suite, a POSIX signal",
     {"signal_suite_usr1", "`kill -USR1 $PPID` from vesk", every_hook_scenario_with({"vesk sent the suite SIGUSR1"})}),
    posix_only("the double sends SIGQUIT to the suite, a POSIX signal",
     {"signal_suite_quit", "`kill -QUIT $PPID` from vesk", every_hook_scenario_with({"vesk sent the suite SIGQUIT"})}),
    leaving_a_daemon(posix_only("the double's daemon forks and calls setsid",
     {"hop_pids_with_setsid", "valid: a daemon that forks and calls setsid every 10 ms, deaf to SIGTERM, is ended", {}})),
    needing(FOLDER_LINK,
     {"sandbox_swapped_for_link",
     "a link to an outside tree in the sandbox's place: removed, never followed",
     {all_with(REMIND_ROLLBACK, "sentinel must exist")},
     std::nullopt,
     {},
     {"the sandbox was not removed completely: ",
      ": a link stood in the place of the folder made there; the link was removed"}}),
    leaving_a_daemon(posix_only("the double's daemon is a setsid double fork that waits for SIGTERM",
     {"late_notice_on_sigterm",
     "the hook's work done by its daemon when the suite ends it: judged at the exit, the change named",
     late_work_failures(),
     std::nullopt,
     hook_scenarios()})),
    leaving_a_daemon(posix_only("the double's daemon is a setsid double fork",
     {"late_notice_after_exit",
     "the hook's work done by its daemon 100 ms after the exit: judged at the exit, the change named",
     late_work_failures(),
     std::nullopt,
     hook_scenarios()})),

    posix_only("Windows has no FIFO (mkfifo)",
     {"fifo_sentinel",
     "a FIFO at the sentinel reads as no sentinel, and the trace says so",
     odd_sentinel_failures("last-seen-version.json read as nothing: it is a FIFO")}),
    posix_only("Windows has no /dev/zero to link to",
     {"endless_sentinel",
     "a link to /dev/zero at the sentinel reads as no sentinel",
     odd_sentinel_failures("last-seen-version.json read as nothing: it is a character device")}),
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
    leaving_a_daemon(posix_only("the double's lock holder is a setsid double fork",
     {"locked_notice_on_equal",
     "a daemon holding the spool's lock cannot hide the row it guards",
     {all_with(EQUAL, "match must not enqueue a version-change row")},
     std::nullopt,
     {EQUAL}})),
    needing({"a folder whose name is not text (Wine and macOS refuse one)",
      [](const fs::path& scratch) {
        std::error_code error;
#ifdef _WIN32
        fs::create_directory(scratch / std::wstring(L"stray\xD800"), error);
#else
        fs::create_directory(scratch / "stray\xff", error);
#endif
        return !error;
      }},
     {"notice_in_non_utf8_perch",
     "the spool scan reaches a perch folder whose name is not UTF-8",
     {{NO_PERCH,
       {"no-perch case must not create any version-change spool row (found one at ",
        kept(shown_path("/veskery/stray\xEF\xBF\xBD") + ")")}}}}),
    {"notice_in_non_ascii_perch",
     "the spool scan reaches a perch folder named in non-ASCII text",
     {{NO_PERCH,
       {"no-perch case must not create any version-change spool row (found one at ",
        kept(shown_path(fmt::format("/veskery/{})", faults::NON_ASCII_PERCH)))}}}},
    needing(FOLDER_LINK,
     {"notice_in_aliased_perch",
     "the spool scan looks through a registry entry linked to a folder within the sandbox",
#ifdef _WIN32
     {all_with(NO_PERCH, "no-perch case must not create any version-change spool row (could not look in ")}}),
#else
     {{NO_PERCH,
       {"no-perch case must not create any version-change spool row (found one at ",
        kept(shown_path("/hidden-perch)"))}}}}),
#endif
    {"journal_names_outside_file",
     "a hot journal naming a file outside as its super-journal: the body-present checks fail, the file is not opened",
     journal_naming_failures()},
    posix_only("Windows has no FIFO (mkfifo)",
     {"journal_names_fifo",
     "a hot journal naming a FIFO in the perch as its super-journal: the body-present checks fail without blocking",
     journal_naming_failures()}),

    needing(FOLDER_LINK,
     {"notice_in_linked_perch",
     "the spool scan cannot look behind a registry entry linked to a folder outside the home, and says so",
     {{NO_PERCH,
       {"no-perch case must not create any version-change spool row (could not look in ",
        kept(shown_path("/veskery/linked: it is a link"))}}}}),

    {"abort_in_hook", "the exit check of every hook scenario (death by a signal)",
#ifdef _WIN32
     // abort() ends a Windows program with exit code 3 in msvcrt, MinGW's
     // usual runtime, and fails fast with 0xC0000409 in the UCRT, MSVC's.
     hook_scenarios_died_of({"exit status: 3", "exit status: -1073740791 (0xC0000409)"})},
#else
     hook_scenarios_died_of({"signal: 6 (SIGABRT)"})},
#endif
    windows_only("a crash's unhandled exception is Windows'; abort_in_hook is the POSIX signal's",
     {"unhandled_exception_in_hook",
     "the exit check of every hook scenario: a crash ends vesk at once, with the exception's code in every report",
     hook_scenarios_died_of({"exit status: -1073741819 (0xC0000005)"})}),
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
    {"gigabyte_stdout",
     "the bound on what the suite keeps of an output stream, in every hook scenario",
     every_hook_scenario_with({"vesk wrote more than the 64 MiB the suite keeps of its stdout or stderr, so the suite "
                               "ended it and what it started: ",
                               "captured stdout: vesk: flood begins\nxxxx",
                               "[... "})},
    {"notice_to_stdout_transport",
     "the spool-exists check (the notice goes to stdout, not the spool)",
     {all_with(REFERENCE, STDOUT_MISMATCH), all_with(ECHO_SPAWN, STDOUT_MISMATCH), all_with(MULTI_STEP, STDOUT_MISMATCH),
      all_with(SINGLE_STEP, STDOUT_SINGLE), all_with(FLOOR, BODY_MISSING), all_with(NO_STDOUT, STDOUT_NO_STDOUT),
      {SELF_SPOOL, {"spool DB must exist at ", kept(shown_path("/veskery/test-vesk/spool.db") + " (transport regression — hotfix-260517-6om)")}}},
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
    {"endless_messages_view",
     "the body-present checks end at the read's deadline (an endless messages view), and the trace says so",
     {{REFERENCE, {REFERENCE_BODY_MISSING, ENDLESS_VIEW}}, {ECHO_SPAWN, {ECHO_BODY_MISSING, ENDLESS_VIEW}},
      {MULTI_STEP, {BODY_MISSING, ENDLESS_VIEW}}, {SINGLE_STEP, {BODY_MISSING, ENDLESS_VIEW}},
      {FLOOR, {BODY_MISSING, ENDLESS_VIEW}}, {SELF_SPOOL, {BODY_MISSING, ENDLESS_VIEW}}}},
    {"notice_on_equal", "the equal-versions row count", {all_with(EQUAL, "match must not enqueue a version-change row")}},
    {"endless_view_on_equal",
     "the equal-versions row count: a spool that cannot be read is no empty one, and the trace says why",
     {{EQUAL, {"match must not enqueue a version-change row", ENDLESS_VIEW}}}},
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
     {{NO_PERCH, {"no-perch case must not create any version-change spool row (found one at ", kept(shown_path("/veskery/stray") + ")")}}}},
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
    {"longer_sentinel_version",
     "the rewritten-to-new-version checks, which judge the member version whole",
     wrong_sentinel_failures(R"({"version":"1.10.100"})", R"(the sentinel names version "1.10.100", not "1.10.10")")},
    {"torn_sentinel",
     "the rewritten-to-new-version checks and the rollback check, which parse the sentinel",
     [] {
       auto failures = wrong_sentinel_failures(R"({"version":"1.10.10")", "the sentinel is not JSON");
       failures.push_back(all_with(REMIND_ROLLBACK, R"(sentinel rolled back to 1.10.9; got: {"version":"1.10.9")"));
       return failures;
     }()},
    {"echo_commune_after_notice",
     "the psyche-marker check",
     {{ECHO_SPAWN,
       {".more-done was created at ",
        kept(shown_path("/veskery/test-live-psyche/.more-done") + " — version-block emission should have early-returned BEFORE "
                                                                             "spawn_echo_commune_if_live (REVIEW-FIX #2 broken)")}}}},
    {"more_done_in_live",
     "the marker sweep",
     {{ECHO_SPAWN, {".more-done found at ", kept(shown_path("/veskery/test-live/.more-done") + " — early-return on Emitted is broken")}}}},
    needing(FOLDER_LINK,
     {"more_done_behind_alias",
     "the marker sweep looks through a registry entry linked to a folder within the sandbox",
#ifdef _WIN32
     {all_with(ECHO_SPAWN, "could not look for .more-done in ")}}),
#else
     {{ECHO_SPAWN,
       {".more-done found at ",
        kept(shown_path("/hidden-perch/.more-done") + " — early-return on Emitted is broken")}}}}),
#endif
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
    // Wrong, but only for values no scenario uses: each passes all sixteen,
    // and a property of version_changelog_properties fails on it
    // (tests/selftest/properties_proof_test.cpp).
    {"rollback_unannounced", "missed: every scenario moves up; one_row_per_change rolls back", {}},
    {"step_count_stops_at_five", "missed: no scenario counts past five; notice_body_names_the_change does", {}},
    {"equal_rewrites_compactly",
     "missed: the equal scenario seeds the compact form; equal_versions_leave_everything seeds any layout", {}},
    {"version_type_left_alone",
     "missed: the malformed scenario's version is a string; unusable_sentinel_is_reset_silently tries others", {}},
    {"sentinel_rewritten_for_unknown_session",
     "missed: the no-perch scenario sends no session id; guards_leave_everything sends one", {}},
    {"remind_refuses_build_metadata",
     "missed: the reminder scenarios use no build metadata; version_remind_takes_semantic_versions_only does", {}},
    {"notice_retold_at_next_stop", "missed: every scenario stops once per home; model_of_sentinel_and_rows stops again", {}},
};

const Row& row_of(faults::Name fault) {
  for (const Row& row : fault_rows) {
    if (row.fault.text == fault.text) return row;
  }
  throw std::invalid_argument(fmt::format("no fault row named {}", fault.text));
}

}  // namespace matrix
