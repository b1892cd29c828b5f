// The release archive as a user gets it: unpacked by the build into an empty
// folder outside the source tree (VESK_UNPACKED_ARCHIVE), it holds exactly its
// files, and its run script runs the suite it holds against the vesk it is
// given, from any working folder, and leaves nothing behind.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "built_path.hpp"
#include "fault_rows.hpp"
#include "matrix_workspace.hpp"
#include "platform/path_text.hpp"
#include "suite/text.hpp"
#include "suite/vesk_run.hpp"
#include "testkit/process_tree.hpp"
#include "testkit/child_process.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace matrix;

#ifdef _WIN32
constexpr std::string_view RUN_AGAINST = "run-against.cmd";
#else
constexpr std::string_view RUN_AGAINST = "run-against.sh";
#endif

std::string required_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set: run this test through CTest, after package_unpack";
    return {};
  }
  return value;
}

// Where the suite reads the reference file, relative to the folder it runs from.
const fs::path REFERENCE_IN_ARCHIVE = fs::path("tests") / "fixtures" / "version_changelog_block_reference.txt";

fs::path unpacked() { return required_variable("VESK_UNPACKED_ARCHIVE"); }
// The archive's one top folder, named as the archive is.
fs::path archive_root() { return unpacked() / required_variable("VESK_ARCHIVE_FOLDER"); }

// What a user has: a build of vesk they keep, an empty folder they run from,
// and a temporary folder the run must leave as empty as it found it.
class User {
 public:
  User() {
    fs::create_directories(build());
    fs::create_directories(cwd());
    fs::create_directories(tmp());
  }
  fs::path build() const { return root_.path() / "build"; }
  fs::path cwd() const { return root_.path() / "cwd"; }
  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path report() const { return root_.path() / "report.json"; }
  fs::path root() const { return root_.path(); }
  // A copy of `program` in the user's build.
  fs::path own(const fs::path& program) const {
    const fs::path copy = build() / program_file("vesk");
    fs::copy_file(program, copy);
    return copy;
  }
  // The user's own reference file, where the suite reads it in the folder run from.
  void keep_reference() const {
    fs::create_directories(cwd() / "tests" / "fixtures");
    fs::copy_file(archive_root() / REFERENCE_IN_ARCHIVE, cwd() / REFERENCE_IN_ARCHIVE);
  }

 private:
  testkit::TempDir root_{"vesk-archive-user"};
};

// Which of the archive's programs a run takes: the properties cost minutes
// under Wine, so only the rows about them run them. --scenarios-only stands
// before the path, or among GoogleTest's arguments, after the first.
enum class Programs { scenarios_only, scenarios_only_among_theirs, scenarios_and_properties };

// The run script started as a user starts it, from the user's folder.
testkit::CapturedOutput run_against(const User& user, const std::string& vesk, std::vector<std::string> args,
                                    testkit::EnvEdits edits = {}, Programs programs = Programs::scenarios_only) {
  // The archive's own suite, never one named for a source checkout.
  edits.push_back({"VESK_SUITE", std::nullopt});
  edits.push_back({"VESK_RUN_AGAINST", std::nullopt});
  for (const auto variable : testkit::temp_folder_variables) {
    edits.push_back({std::string(variable), platform::path_text(user.tmp())});
  }
  const std::string script = platform::path_text(archive_root() / RUN_AGAINST);
  args.insert(args.begin(), vesk);
  if (programs == Programs::scenarios_only) args.insert(args.begin(), "--scenarios-only");
  if (programs == Programs::scenarios_only_among_theirs) {
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, args.size())), "--scenarios-only");
  }
#ifdef _WIN32
  const char* comspec = std::getenv("ComSpec");
  args.insert(args.begin(), {"/c", script});
  const fs::path program = comspec != nullptr ? fs::path(comspec) : fs::path("C:\\windows\\system32\\cmd.exe");
#else
  const fs::path program = script;
#endif
  return testkit::run_child({program, std::move(args), std::move(edits), std::nullopt, user.cwd(), std::nullopt});
}

std::string report_arg(const User& user) { return "--gtest_output=json:" + platform::path_text(user.report()); }

std::string shown(const testkit::CapturedOutput& output) {
  return output.status.describe() + "\nstdout:\n" + suite::decode_lossy_utf8(output.stdout_bytes) + "\nstderr:\n" +
         suite::decode_lossy_utf8(output.stderr_bytes);
}

// The files below `folder`, relative to it.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) found.insert(fs::relative(entry.path(), folder).generic_string());
  }
  return found;
}

// The run made nothing that outlived it in the temporary folder, and where it
// ran nothing but `made` (the user's reference file, if kept, stays).
void expect_nothing_left(const User& user, std::set<std::string> made = {}) {
  EXPECT_TRUE(fs::is_empty(user.tmp())) << "left in the temporary folder: "
                                        << platform::path_text(fs::directory_iterator(user.tmp())->path());
  if (fs::exists(user.cwd() / REFERENCE_IN_ARCHIVE)) made.insert(REFERENCE_IN_ARCHIVE.generic_string());
  EXPECT_EQ(files_in(user.cwd()), made) << "the working folder holds only what the user put there and asked for";
}

// A file's bytes and permissions, to show it was left as it was.
std::string fingerprint(const fs::path& file) {
  return std::to_string(static_cast<unsigned>(fs::status(file).permissions())) + " " +
         testkit::read_file(file, fs::file_size(file) + 1);
}

TEST(Archive, HoldsTheSuiteItsPropertiesTheReferenceFileUsageAndTheRunScript) {
  const std::string top = required_variable("VESK_ARCHIVE_FOLDER");
  const std::set<std::string> expected{top,
                                       top + "/USAGE",
                                       top + "/" + std::string(RUN_AGAINST),
                                       top + "/bin",
                                       top + "/bin/" + program_file("version_changelog"),
                                       top + "/bin/" + program_file("version_changelog_properties"),
#ifdef _WIN32
                                       top + "/bin/vesk-launcher.exe",
#endif
                                       top + "/tests",
                                       top + "/tests/fixtures",
                                       top + "/tests/fixtures/version_changelog_block_reference.txt"};
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(unpacked())) {
    found.insert(fs::relative(entry.path(), unpacked()).generic_string());
  }
  EXPECT_EQ(found, expected);
  const fs::path reference = archive_root() / REFERENCE_IN_ARCHIVE;
  if (fs::exists(reference)) {
    EXPECT_EQ(testkit::read_file(reference), testkit::read_file(built_path(REFERENCE_FILE)));
  }
#ifndef _WIN32
  for (const fs::path& program : {archive_root() / RUN_AGAINST, archive_root() / "bin" / "version_changelog"}) {
    if (fs::exists(program)) {
      EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
    }
  }
#endif
}

// Run from the user's folder, which holds their reference file: a relative
// report lands there too.
TEST(RunAgainst, TheStandInPassesAllSixteenWithNoNote) {
  const User user;
  user.keep_reference();
  const fs::path vesk = user.own(built_path(STAND_IN_EXECUTABLE));
  const std::string before = fingerprint(vesk);
  const auto run = read_report(user.cwd() / "report.json",
                               run_against(user, platform::path_text(vesk), {"--gtest_output=json:report.json"}, {},
                                           Programs::scenarios_and_properties));
  EXPECT_TRUE(run.output.status.success()) << shown(run.output);
  expect_all_ran(run);
  EXPECT_TRUE(run.failures.empty()) << testing::PrintToString(names_of(run.failures));
  EXPECT_FALSE(suite::contains(suite::decode_lossy_utf8(run.output.stderr_bytes), "NOTE:")) << shown(run.output);
  EXPECT_EQ(fingerprint(vesk), before) << "the user's vesk changed";
  // Then the property checks, with a report of their own beside the scenarios'.
  const auto properties = read_report(user.cwd() / "report.properties.json", run.output);
  EXPECT_FALSE(properties.ran.empty());
  EXPECT_TRUE(properties.failures.empty()) << testing::PrintToString(names_of(properties.failures));
  EXPECT_TRUE(suite::contains(run.output.stdout_bytes, std::string(RUN_AGAINST) + ": scenarios: passed; properties: passed"))
      << shown(run.output);
  expect_nothing_left(user, {"report.json", "report.properties.json"});
}

// A user's vesk and what it needs beside it, laid out in their build folder.
struct InPlaceRow {
  const char* description;
  fs::path folder;  // below the user's root
  void (*lay_out)(const fs::path& folder);
  const char* needs = nullptr;  // a program the row needs on this machine
};

void PrintTo(const InPlaceRow& row, std::ostream* os) { *os << row.description; }

void binary_needing_a_library_beside_itself(const fs::path& folder) {
  fs::copy_file(built_path(NEEDING_LIBRARY_EXECUTABLE), folder / program_file("vesk"));
  fs::copy_file(built_path(BESIDE_LIBRARY), folder / fs::path(BESIDE_LIBRARY).filename());
}

#ifndef _WIN32
void write_program(const fs::path& path, std::string_view text) {
  testkit::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// The stand-in under another name beside the script that starts it.
void stand_in_beside(const fs::path& folder) { fs::copy_file(built_path(STAND_IN_EXECUTABLE), folder / "vesk-core"); }

void script_reading_a_file_beside_itself(const fs::path& folder) {
  write_program(folder / "vesk", "#!/bin/sh\nhere=$(dirname \"$0\")\n. \"$here/vesk.conf\"\nexec \"$here/$core\" \"$@\"\n");
  testkit::write_file(folder / "vesk.conf", "core=vesk-core\n");
  stand_in_beside(folder);
}

// As Node and Python programs do: modules are looked up beside the script's real path.
void script_importing_a_module_beside_itself(const fs::path& folder) {
  write_program(folder / "vesk", "#!/usr/bin/env python3\nimport vesk_module\nvesk_module.main()\n");
  testkit::write_file(folder / "vesk_module.py",
                      "import os, sys\n"
                      "def main():\n"
                      "    core = os.path.join(os.path.dirname(os.path.realpath(__file__)), 'vesk-core')\n"
                      "    os.execv(core, [core] + sys.argv[1:])\n");
  stand_in_beside(folder);
}

#endif

class InPlace : public testing::TestWithParam<InPlaceRow> {};

// run-against runs the user's vesk where it lies: whatever it finds beside
// itself, it finds through the suite too, and it is never written to.
TEST_P(InPlace, TheUsersVeskPassesAllSixteenWhereItLies) {
  const InPlaceRow& row = GetParam();
  if (row.needs != nullptr && !fs::exists(row.needs)) GTEST_SKIP() << "this machine has no " << row.needs;
  const User user;
  user.keep_reference();
  const fs::path folder = user.root() / row.folder;
  fs::create_directories(folder);
  row.lay_out(folder);
  const auto before = tree_of(folder);
  const auto run =
      read_report(user.report(), run_against(user, platform::path_text(folder / program_file("vesk")), {report_arg(user)}));
  EXPECT_TRUE(run.output.status.success()) << shown(run.output);
  expect_all_ran(run);
  EXPECT_TRUE(run.failures.empty()) << testing::PrintToString(names_of(run.failures));
  EXPECT_FALSE(suite::contains(suite::decode_lossy_utf8(run.output.stderr_bytes), "NOTE:")) << shown(run.output);
  EXPECT_EQ(tree_of(folder), before) << "the user's build changed";
  expect_nothing_left(user);
}

// A folder named with spaces and non-ASCII characters.
const fs::path ODD_FOLDER = fs::path("my builds") / platform::path_from_text("v\xc3\xabsk \xe6\x97\xa5\xe6\x9c\xac");

const std::vector<InPlaceRow> in_place_rows{
#ifndef _WIN32
        InPlaceRow{"a shell script reading a file beside itself through its $0", "build",
                   script_reading_a_file_beside_itself},
        InPlaceRow{"a Python script importing a module beside its real path", "build",
                   script_importing_a_module_beside_itself, "/usr/bin/python3"},
        InPlaceRow{"a path with spaces and non-ASCII characters", ODD_FOLDER, script_reading_a_file_beside_itself},
#endif
        InPlaceRow{"a binary needing a shared library (a DLL) beside it", "build",
                   binary_needing_a_library_beside_itself},
        InPlaceRow{"a binary needing a library, in a path with spaces and non-ASCII characters", ODD_FOLDER,
                   binary_needing_a_library_beside_itself}};

INSTANTIATE_TEST_SUITE_P(
    Rows, InPlace, testing::ValuesIn(in_place_rows),
    [](const testing::TestParamInfo<InPlaceRow>& row) { return "row" + std::to_string(row.index); });

#ifndef _WIN32
// A vesk that exits 0 having only said on stderr why it cannot work: every
// failed scenario shows that, the reproducer names the user's path and, run
// with sh from an empty folder, shows it again; no report names the build
// machine's source tree.
TEST(RunAgainst, AVeskThatOnlySaysWhyOnStderrIsShownInEveryFailure) {
  const User user;
  const fs::path folder = user.root() / "my build";
  fs::create_directories(folder);
  const std::string diagnosis = "vesk: cannot find module 'sqlite3' in node_modules";
  write_program(folder / "vesk", "#!/bin/sh\necho \"" + diagnosis + "\" >&2\n");
  const auto run = read_report(user.report(), run_against(user, platform::path_text(folder / "vesk"), {report_arg(user)},
                                                          {}, Programs::scenarios_and_properties));
  EXPECT_EQ(run.output.status.code, 1) << shown(run.output);
  expect_all_ran(run);
  ASSERT_FALSE(run.failures.empty());
  for (const auto& [name, text] : run.failures) {
    EXPECT_TRUE(suite::contains(text, "stderr: " + suite::quoted_form(diagnosis + "\n"))) << name << "\n" << text;
  }
  const fs::path source_root = fs::path(REFERENCE_FILE).parent_path().parent_path().parent_path();
  for (const std::string& text : {testkit::read_file(user.report()), run.output.stdout_bytes}) {
    EXPECT_FALSE(suite::contains(text, platform::path_text(source_root))) << text;
  }
  ASSERT_EQ(names_of(run.reproducers), names_of(run.failures));
  const std::string& script = run.reproducers.begin()->second;
  EXPECT_TRUE(suite::contains(script, "exec '" + platform::path_text(folder / "vesk") + "' ")) << script;
  // The properties' reports too: what vesk said, and the user's program in every sh reproducer.
  const std::string& said = run.output.stdout_bytes;
  EXPECT_TRUE(suite::contains(said, "The shrunk case of version_changelog_properties.")) << said;
  EXPECT_TRUE(suite::contains(said, "; stderr: " + suite::quoted_form(diagnosis + "\n") + "\nReproducer")) << said;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  exec ", 0) == 0) {
      EXPECT_TRUE(suite::contains(line, "exec '" + platform::path_text(folder / "vesk") + "' ")) << line;
    }
  }

  const fs::path empty = user.root() / "empty";
  fs::create_directories(empty);
  testkit::write_file(user.root() / "repro.sh", script);
  const auto replay = testkit::run_child({"/bin/sh", {platform::path_text(user.root() / "repro.sh")},
                                          {{"TMPDIR", platform::path_text(user.tmp())}}, std::nullopt, empty, std::nullopt});
  EXPECT_TRUE(replay.status.success()) << shown(replay);
  EXPECT_TRUE(suite::contains(replay.stderr_bytes, diagnosis)) << shown(replay);
  EXPECT_TRUE(suite::contains(replay.stdout_bytes, "vesk exit status: 0")) << shown(replay);
  EXPECT_TRUE(fs::is_empty(empty));
  for (const auto& entry : fs::directory_iterator(user.tmp())) fs::remove_all(entry.path());  // the replay's folder
  expect_nothing_left(user);
}
#endif

class ThroughTheLauncher : public testing::TestWithParam<faults::Name> {};

// The fault double through run-against: exactly its row's scenarios fail with
// their messages, and the suite's containment holds through the launcher:
// what vesk leaves running is counted as the matrix counts it (the launcher
// never among it), and a Ctrl+C vesk sends to its console misses the suite.
TEST_P(ThroughTheLauncher, TheFaultDoubleFailsExactlyItsRowsScenarios) {
  const Row& row = row_of(GetParam());
  if (const auto why = cannot_run(row)) GTEST_SKIP() << *why;
  const User user;
  const fs::path vesk = user.own(built_path(DOUBLE_EXECUTABLE));
  const LeftBehind children(user.root() / "children.log");
  const auto run = read_report(
      user.report(), run_against(user, platform::path_text(vesk), {report_arg(user)},
                                 {fault_choice(row.fault),
                                  {"VESK_DOUBLE_CHILD_LOG", platform::path_text(user.root() / "children.log")}}));
  EXPECT_EQ(run.output.status.code, row.failures.empty() ? 0 : 1) << shown(run.output);
  expect_all_ran(run);
  std::set<std::string> expected;
  for (const Failure& failure : row.failures) expected.insert(std::string(failure.scenario));
  ASSERT_EQ(names_of(run.failures), expected) << shown(run.output);
  for (const Failure& failure : row.failures) {
    for (std::string_view says : failure.says) {
      EXPECT_TRUE(suite::contains(run.failures.at(std::string(failure.scenario)), says)) << says;
    }
  }
  const std::string stderr_text = suite::decode_lossy_utf8(run.output.stderr_bytes);
  for (std::string_view scenario : all_scenarios) {
    EXPECT_EQ(suite::contains(stderr_text, suite::left_running_note(scenario, 1)), row.leaves_a_process.contains(scenario))
        << scenario << "\n" << stderr_text;
  }
  expect_no_process_left(run, children);
  expect_nothing_left(user);
}

INSTANTIATE_TEST_SUITE_P(Faults, ThroughTheLauncher,
                         testing::Values(faults::Name("two_rows"), faults::Name("quiet_grandchild"),
                                         faults::Name("ctrl_c_to_own_console")),
                         [](const testing::TestParamInfo<faults::Name>& fault) { return std::string(fault.param.text); });

// GoogleTest's own arguments reach the suite, and its status comes back;
// --scenarios-only among them is run-against's, not the suite's.
TEST(RunAgainst, PassesAFilterThroughAndExitsWithTheSuitesStatus) {
  struct Case {
    std::string filter;
    std::set<std::string> ran;
    int status;
    Programs programs = Programs::scenarios_only;
  };
  std::set<std::string> all_but_floor(all_scenarios.begin(), all_scenarios.end());
  all_but_floor.erase(std::string(FLOOR));
  const std::vector<Case> cases{{"--gtest_filter=*" + std::string(FLOOR), {std::string(FLOOR)}, 1},
                                {"--gtest_filter=-*" + std::string(FLOOR), all_but_floor, 0},
                                {"--gtest_filter=*no_such_scenario*", {}, 1},
                                {"--gtest_filter=*" + std::string(FLOOR), {std::string(FLOOR)}, 1,
                                 Programs::scenarios_only_among_theirs}};
  for (const Case& c : cases) {
    const User user;
    const fs::path vesk = user.own(built_path(DOUBLE_EXECUTABLE));
    const auto run = read_report(user.report(), run_against(user, platform::path_text(vesk), {c.filter, report_arg(user)},
                                                            {fault_choice("two_rows")}, c.programs));
    EXPECT_EQ(run.ran, c.ran) << c.filter;
    EXPECT_EQ(run.output.status.code, c.status) << c.filter << "\n" << shown(run.output);
    EXPECT_TRUE(suite::contains(run.output.stdout_bytes, "; properties: not run (--scenarios-only)")) << shown(run.output);
    expect_nothing_left(user);
  }
}

// A path that is no program is refused before anything is made.
TEST(RunAgainst, RefusesAPathThatIsNotAProgramWithStatusTwo) {
  struct Case {
    std::string what;
    std::string file_name;
    std::string says;
    bool folder;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases{
      {"a missing path", program_file("absent-vesk"), "no such file", false, std::nullopt},
      {"a folder", program_file("vesk-folder"), "is a folder, not a program", true, std::nullopt},
#ifdef _WIN32
      {"a file that is not an .exe", "vesk.txt", "not executable", false, "not a program"},
#else
      {"a file without the execute bit", "vesk", "not executable", false, "#!/bin/sh\nexit 0\n"},
#endif
  };
  for (const Case& c : cases) {
    const User user;
    const fs::path path = user.build() / c.file_name;
    if (c.folder) fs::create_directories(path);
    if (c.bytes) testkit::write_file(path, *c.bytes);
    const auto output = run_against(user, platform::path_text(path), {report_arg(user)});
    const std::string stderr_text = suite::decode_lossy_utf8(output.stderr_bytes);
    EXPECT_EQ(output.status.code, 2) << c.what << "\n" << shown(output);
    EXPECT_TRUE(suite::contains(stderr_text, c.file_name)) << c.what << ": the error names the path\n" << stderr_text;
    EXPECT_TRUE(suite::contains(stderr_text, c.says)) << c.what << "\n" << stderr_text;
    EXPECT_EQ(output.stdout_bytes, "") << c.what;
    EXPECT_FALSE(fs::exists(user.report())) << c.what << ": the suite must not run";
    expect_nothing_left(user);
  }
}

}  // namespace
