#pragma once

// The fault matrix's rows: for each fault of the double, the exact scenarios
// of the suite that must fail and what each failure must say.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "faults.hpp"
#include "scenario_table.hpp"
#include "suite/constants.hpp"

namespace matrix {

namespace fs = std::filesystem;

#define MATRIX_SCENARIO_NAME(name, ignored, expected_to_fail) std::string_view(#name),
// The suite's scenarios, by name, as its own table lists them.
inline constexpr std::array scenario_names{VESK_SCENARIO_TABLE(MATRIX_SCENARIO_NAME)};
#undef MATRIX_SCENARIO_NAME

// `name`, which must be a scenario of the suite's table: a name the table
// lacks stops the build.
consteval std::string_view scenario(std::string_view name) {
  for (std::string_view listed : scenario_names) {
    if (listed == name) return listed;
  }
  throw "not a scenario of the suite's table (tests/scenario_table.hpp)";
}

// Short names of the scenarios the rows name.
inline constexpr std::string_view REFERENCE = scenario("block_reason_matches_reference_invariants");
inline constexpr std::string_view ECHO_SPAWN = scenario("echo_commune_does_not_spawn_when_version_block_fires");
inline constexpr std::string_view FIRST_INSTALL = scenario("first_install_silent_writes_sentinel");
inline constexpr std::string_view MALFORMED = scenario("malformed_sentinel_treated_as_first_install");
inline constexpr std::string_view MULTI_STEP = scenario("multi_step_mismatch_emits_block_with_step_count");
inline constexpr std::string_view NO_PERCH = scenario("no_perch_skips_emission");
inline constexpr std::string_view EQUAL = scenario("sentinel_equal_no_emit");
inline constexpr std::string_view SINGLE_STEP = scenario("single_step_mismatch_emits_block");
inline constexpr std::string_view FLOOR = scenario("step_count_floors_to_one_when_changelog_missing_new_entry");
inline constexpr std::string_view STOP_HOOK = scenario("stop_hook_active_skips_emission");
inline constexpr std::string_view NO_STDOUT = scenario("stop_hook_produces_no_stdout_on_mismatch");
inline constexpr std::string_view REMIND_MISSING = scenario("version_remind_missing_arg_exits_nonzero");
inline constexpr std::string_view REMIND_NON_SEMVER = scenario("version_remind_non_semver_exits_1");
inline constexpr std::string_view REMIND_ROLLBACK = scenario("version_remind_rollback_round_trip");
inline constexpr std::string_view ECHO_GUARD = scenario("vesk_echo_commune_guard_skips_emission");
inline constexpr std::string_view SELF_SPOOL = scenario("vesk_message_lands_on_self_perch_spool");

inline const std::set<std::string_view> all_scenarios(scenario_names.begin(), scenario_names.end());

// The scenarios that run version-remind; the others run the stop hook.
inline const std::set<std::string_view> remind_scenarios{REMIND_MISSING, REMIND_NON_SEMVER, REMIND_ROLLBACK};

// The scenarios' own perch, where a reproducer's run queues.
inline constexpr std::string_view OWN_PERCH = suite::PERCH_ID;

struct Failure {
  std::string_view scenario;
  std::vector<std::string_view> says;  // each must appear in the failure report
  // Unless empty, every text of one of these must appear too: where the
  // system may end a run in more ways than one.
  std::vector<std::vector<std::string_view>> says_one_of = {};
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

// What a system must be able to make for a row to run there.
struct SystemNeed {
  std::string_view what;                                  // what the system must make
  bool (*present)(const std::filesystem::path& scratch);  // tries it in an empty folder
};

struct Row {
  faults::Name fault;       // "" for none
  std::string_view reaches;  // the check(s) this row exists for
  std::vector<Failure> failures;
  std::optional<Reproduction> reproduce = std::nullopt;
  // The scenarios whose run leaves one process for the suite to end.
  std::set<std::string_view> leaves_a_process = {};
  // Lines the suite's stderr must hold.
  std::vector<std::string> notes = {};
  // The signal the suite must die of, having cleaned up; it then writes no report.
  std::optional<int> suite_dies_of = std::nullopt;

  // The systems the double has this fault on; elsewhere the row is skipped with `why`.
  enum class System { any, posix, windows };
  struct OnlyOn {
    System system = System::any;
    std::string_view why = {};
  };
  OnlyOn only_on = {};
  // Unless empty, skipped where the system cannot make this.
  std::optional<SystemNeed> needs = std::nullopt;
  // The double leaves a daemon (setsid, double fork) outside its process group.
  bool leaves_a_daemon = false;
};

// What the suite writes when a signal ends it, having cleaned up.
std::string interrupted_note(std::string_view signal);

void PrintTo(const Row& row, std::ostream* os);

// Why this system cannot run the row's fault, or nothing when it can.
std::optional<std::string> cannot_run(const Row& row);

// One row for each fault of the double, and one for none.
extern const std::vector<Row> fault_rows;

// The row of `fault`; throws if it has none.
const Row& row_of(faults::Name fault);

}  // namespace matrix
