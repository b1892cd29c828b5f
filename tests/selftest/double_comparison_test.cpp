// With no fault the double is the stand-in: both run in homes seeded alike,
// and what each leaves (exit status, output, sentinel, files, notice rows)
// must be the same. A double that drifts from the stand-in's flow would make
// the fault matrix prove things about another program.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "built_path.hpp"
#include "platform/path_text.hpp"
#include "fixtures/spool.hpp"
#include "suite/constants.hpp"
#include "suite/fixtures.hpp"
#include "suite/product.hpp"
#include "suite/sentinel.hpp"
#include "testkit/child_process.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SESSION_INPUT = R"({"session_id":"test-session"})";
// The session ID decides whose perch gets a notice. With the same two perches registered, the
// default input leaves no notice (another_sessions_perch), while this one leaves one
// (live_perch_newer).
constexpr std::string_view LIVE_SESSION_INPUT = R"({"session_id":"test-session-live"})";
constexpr std::string_view LIVE_PERCH = "test-live";

// `none` has no branch in seed(): such a home gets the changelog and perhaps a sentinel, but no
// perch.
enum class Perches { own, live_and_psyche, none };
enum class Command { hook_idle, version_remind };

// One home: what is seeded in it (always the six-entry changelog) and how
// vesk is run there.
struct Home {
  // Also the suffix of the generated test name, so it must be unique among the homes and hold only
  // letters, digits and underscores.
  const char* name;
  Perches perches;
  std::optional<std::string_view> sentinel;  // its bytes; nothing: no sentinel
  Command command = Command::hook_idle;
  std::optional<std::string_view> argument = std::nullopt;  // of version-remind
  // Not used by version-remind, whose command is built from the home and `argument` alone.
  std::string_view input = SESSION_INPUT;  // of hook-idle
  testkit::EnvEdits env = {};
  // Must be at least 1: with 0 nothing would run, and the two empty lists of stops would compare
  // equal.
  int stops = 1;  // runs of the hook in the home, one after the other
  // Whether the stand-in leaves a notice row there: a case where neither
  // program does anything at all would prove little.
  bool notice = false;
};

// GoogleTest finds this by argument-dependent lookup and shows the short name for the parameter
// instead of dumping the struct's bytes.
void PrintTo(const Home& home, std::ostream* os) { *os << home.name; }

void seed(const fs::path& home, const Home& seeded) {
  suite::write_changelog(home);
  if (seeded.perches == Perches::own) suite::register_perch(home, suite::PERCH_ID);
  if (seeded.perches == Perches::live_and_psyche) suite::register_live_and_psyche_perches(home, LIVE_PERCH);
  if (seeded.sentinel) suite::write_sentinel_raw(home, *seeded.sentinel);
}

// What one run of the hook gave back.
struct Stopped {
  // The description of the status as text, such as "exit status: 0", which the test compares
  // literally.
  std::string status;
  // Kept byte for byte, with no path replaced. Each run has its own temporary home, so a home path
  // printed here would make the two programs differ.
  std::string stdout_bytes;
  std::string stderr_text;  // the home's path shown as <home>

  // Compares member by member, so a new field joins the comparison by itself. It must therefore
  // hold nothing that varies from run to run.
  bool operator==(const Stopped&) const = default;
};

// Everything the runs left that a stop can be judged by; tokens and times
// inside the spool are left out, the notice rows' bodies are not.
struct Left {
  std::vector<Stopped> stops;
  std::optional<std::string> sentinel;
  std::vector<std::string> files;  // relative to the home, sorted
  std::vector<std::string> notice_rows;  // per perch: its name, row count and newest body

  bool operator==(const Left&) const = default;
};

// Used when the comparison fails. PrintToString quotes and escapes the texts, so differences in
// line ends or blanks stay visible.
void PrintTo(const Left& left, std::ostream* os) {
  for (const Stopped& stop : left.stops) {
    *os << "\n  " << stop.status << "\n  stdout: " << testing::PrintToString(stop.stdout_bytes)
        << "\n  stderr: " << testing::PrintToString(stop.stderr_text);
  }
  *os << "\n  sentinel: " << testing::PrintToString(left.sentinel)
      << "\n  files: " << testing::PrintToString(left.files)
      << "\n  notice rows: " << testing::PrintToString(left.notice_rows);
}

// Replaces every occurrence: with home "/tmp/a", "no /tmp/a/x" becomes "no <home>/x". `home` must
// not be empty, since an empty text is found again at the same place and the loop would never end.
std::string with_home_shown(std::string text, const std::string& home) {
  for (auto at = text.find(home); at != std::string::npos; at = text.find(home, at)) {
    text.replace(at, home.size(), "<home>");
  }
  return text;
}

// Seeds a new temporary home, runs `program` there as often as the case asks, then collects what
// is left. The result holds its own strings, because the directory's owner goes out of scope on
// return.
Left run_in_fresh_home(const fs::path& program, const Home& case_home) {
  testkit::TempDir dir("vesk-double-comparison");
  const fs::path& home = dir.path();
  seed(home, case_home);
  testkit::ChildCommand command =
      case_home.command == Command::hook_idle
          ? suite::hook_idle_command(home, suite::NEW_VERSION).stdin_bytes(std::string(case_home.input)).child_command()
          : suite::version_remind_command(home, case_home.argument).child_command();
  command.program = program;
  command.env_edits.push_back({"VESK_DOUBLE_FAULT", std::nullopt});
  // Appended last, after the builder's own edits, so that a case can alter what the builder set
  // up, such as the KOV_HOME and HOME entries of remind_without_home.
  command.env_edits.insert(command.env_edits.end(), case_home.env.begin(), case_home.env.end());
  Left left;
  // The stops share one home and one command, so a later stop meets what the earlier one left.
  // Sentinel, files and rows are read only after the last.
  for (int stop = 0; stop < case_home.stops; ++stop) {
    const testkit::CapturedOutput output = testkit::run_child(command);
    left.stops.push_back(
        {output.status.describe(), output.stdout_bytes, with_home_shown(output.stderr_bytes, platform::path_text(home))});
  }
  left.sentinel = testkit::read_regular_file(suite::sentinel_path(home)).bytes;
  // Lists directories as well as files. Paths are made relative because the two homes have
  // different names.
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    left.files.push_back(platform::path_text(fs::relative(entry.path(), home)));
  }
  // Directory iteration has no specified order, and the lists are compared element by element.
  std::sort(left.files.begin(), left.files.end());
  // directory_iterator throws on a missing directory, so a home without one simply yields no rows.
  if (fs::is_directory(suite::veskery_dir(home))) {
    for (const auto& perch : fs::directory_iterator(suite::veskery_dir(home))) {
      const fs::path spool = fixtures::perch_spool(perch.path());
      left.notice_rows.push_back(platform::path_text(perch.path().filename()) + ": " +
                                 std::to_string(fixtures::count_version_change_rows(spool)) + " " +
                                 fixtures::latest_version_change_body(spool).value_or("<none>"));
    }
    std::sort(left.notice_rows.begin(), left.notice_rows.end());
  }
  return left;
}

class NoFaultDouble : public testing::TestWithParam<Home> {};

TEST_P(NoFaultDouble, LeavesWhatTheStandInLeaves) {
  // Each program gets a home of its own, so neither sees the other's changes.
  const Left stand_in = run_in_fresh_home(matrix::built_path(STAND_IN_EXECUTABLE), GetParam());
  const Left double_run = run_in_fresh_home(matrix::built_path(DOUBLE_EXECUTABLE), GetParam());
  EXPECT_EQ(double_run, stand_in);
  // The hook must exit with 0 even on bad input. For version-remind the status only has to match
  // between the two programs.
  if (GetParam().command == Command::hook_idle) {
    for (const Stopped& stop : stand_in.stops) EXPECT_EQ(stop.status, "exit status: 0");
  }
  // The count must be exactly 1: ": 2 <kov-version" does not match, so in newer_then_another_stop
  // a second notice from the second stop would fail the test.
  const auto is_one_notice = [](const std::string& row) { return row.find(": 1 <kov-version") != std::string::npos; };
  const bool noticed = std::any_of(stand_in.notice_rows.begin(), stand_in.notice_rows.end(), is_one_notice);
  EXPECT_EQ(noticed, GetParam().notice) << testing::PrintToString(stand_in);
}

// For the hook, a notice is expected when the recorded version differs in precedence from 1.10.10,
// in either direction: 1.10.9, 1.10.11 and 1.10.10-rc.1 give one, 1.10.10+build.7 does not.
// Missing or unreadable sentinels give none, nor do the version-remind cases. Designated
// initializers must follow the order of the fields in Home.
const std::vector<Home> homes{
    {.name = "newer", .perches = Perches::own, .sentinel = R"({"version":"1.10.9"})", .notice = true},
    {.name = "newer_then_another_stop",
     .perches = Perches::own,
     .sentinel = R"({"version":"1.10.5"})",
     .stops = 2,
     .notice = true},
    {.name = "equal", .perches = Perches::own, .sentinel = R"({"version":"1.10.10"})"},
    {.name = "older", .perches = Perches::own, .sentinel = R"({"version":"1.10.11"})", .notice = true},
    {.name = "build_metadata_only", .perches = Perches::own, .sentinel = R"({"version":"1.10.10+build.7"})"},
    {.name = "pre_release", .perches = Perches::own, .sentinel = R"({"version":"1.10.10-rc.1"})", .notice = true},
    {.name = "first_install", .perches = Perches::own, .sentinel = std::nullopt},
    {.name = "malformed_json_sentinel", .perches = Perches::own, .sentinel = R"x({"version":"$(echo pwned)"})x"},
    {.name = "non_json_sentinel", .perches = Perches::own, .sentinel = "not-json-at-all-just-garbage"},
    {.name = "no_perch", .perches = Perches::none, .sentinel = R"({"version":"1.10.9"})"},
    {.name = "no_session_id", .perches = Perches::own, .sentinel = R"({"version":"1.10.9"})", .input = "{}"},
    {.name = "stop_hook_active",
     .perches = Perches::own,
     .sentinel = R"({"version":"1.10.9"})",
     .input = R"({"session_id":"test-session","stop_hook_active":true})"},
    {.name = "inside_an_echo_commune",
     .perches = Perches::own,
     .sentinel = R"({"version":"1.10.9"})",
     .env = {{"VESK_ECHO_COMMUNE", "1"}}},
    {.name = "another_sessions_perch", .perches = Perches::live_and_psyche, .sentinel = R"({"version":"1.10.9"})"},
    {.name = "live_perch_equal_echo_commune",
     .perches = Perches::live_and_psyche,
     .sentinel = R"({"version":"1.10.10"})",
     .input = LIVE_SESSION_INPUT},
    {.name = "live_perch_newer",
     .perches = Perches::live_and_psyche,
     .sentinel = R"({"version":"1.10.9"})",
     .input = LIVE_SESSION_INPUT,
     .notice = true},
    {.name = "bad_stdin", .perches = Perches::own, .sentinel = R"({"version":"1.10.9"})", .input = "not json"},
    {.name = "remind_rollback",
     .perches = Perches::own,
     .sentinel = R"({"version":"1.10.10"})",
     .command = Command::version_remind,
     .argument = "1.10.9"},
    {.name = "remind_first_install",
     .perches = Perches::none,
     .sentinel = std::nullopt,
     .command = Command::version_remind,
     .argument = "1.10.9"},
    {.name = "remind_without_argument",
     .perches = Perches::none,
     .sentinel = R"({"version":"1.10.10"})",
     .command = Command::version_remind},
    {.name = "remind_non_semver",
     .perches = Perches::none,
     .sentinel = R"({"version":"1.10.10"})",
     .command = Command::version_remind,
     .argument = "not-a-version"},
    {.name = "remind_without_home",
     .perches = Perches::none,
     .sentinel = R"({"version":"1.10.10"})",
     .command = Command::version_remind,
     .argument = "1.10.9",
     .env = {{"KOV_HOME", std::nullopt}, {"HOME", std::nullopt}}},
    {.name = "remind_without_argument_or_home",
     .perches = Perches::none,
     .sentinel = R"({"version":"1.10.10"})",
     .command = Command::version_remind,
     .env = {{"KOV_HOME", std::nullopt}, {"HOME", std::nullopt}}},
};

INSTANTIATE_TEST_SUITE_P(Homes, NoFaultDouble, testing::ValuesIn(homes),
                         [](const testing::TestParamInfo<Home>& home) { return std::string(home.param.name); });

}  // namespace

// The commands find vesk beside this program, which the portable build learns from argv[0].
int main(int argc, char** argv) {
  // Must come before RUN_ALL_TESTS, because the commands are built while the tests run.
  platform::note_argv0(argv[0]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
