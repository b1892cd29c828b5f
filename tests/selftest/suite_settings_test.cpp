// The suite in settings other than a fault of the double: a vesk it cannot
// start, the environment each child sees, and the notes on the reference file.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fault_rows.hpp"
#include "matrix_workspace.hpp"
#include "platform/path_text.hpp"
#include "suite/files.hpp"
#include "suite/text.hpp"
#include "testkit/files.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.hpp"
#endif

namespace {

using namespace matrix;

// A vesk the suite cannot start, and what each kind of scenario must say:
// "{}" stands for the path of vesk beside the suite.
struct UnstartableRow {
  // Also becomes the test's name once its spaces are underscores, so it must be unique among the
  // rows and hold only letters, digits and spaces.
  const char* description;
  // Called before the suite starts, with the path where the suite will look for vesk. It may leave
  // that path empty, as the absent row does.
  void (*place)(const fs::path& vesk);
  // Owned strings rather than views, because one row joins its text with not_executable at run
  // time. The joined text is then used as a format string, so it may hold no braces but the one
  // "{}".
  std::string hook_says;
  std::string remind_says;
  std::string_view posix_only = {};  // why Windows has no such row
};

// What starting a program that is no executable says here.
#ifdef _WIN32
const std::string not_executable = platform::win32_error_text(ERROR_BAD_EXE_FORMAT);
#else
// The system's text for ENOEXEC, which exec gives for a file that has the execute bit but no
// format it knows.
const std::string not_executable = "Exec format error";
#endif

void PrintTo(const UnstartableRow& row, std::ostream* os) { *os << row.description; }

class UnstartableProduct : public testing::TestWithParam<UnstartableRow> {};

// Runs the whole suite once per row against an unusable vesk. Each scenario has to run and fail by
// itself with the start error, rather than the first failure ending the run or a scenario passing
// because nothing happened.
TEST_P(UnstartableProduct, EveryScenarioFailsWithTheErrorOfItsCommand) {
#ifdef _WIN32
  if (!GetParam().posix_only.empty()) GTEST_SKIP() << GetParam().posix_only;
#endif
  // Starts without a vesk, since the row puts its own there: copy_file throws if its target
  // already exists.
  Workspace ws(std::nullopt);
  const fs::path vesk = ws.vesk();
  GetParam().place(vesk);
  const auto run = run_suite(ws, {});
  expect_all_ran(run);
  // Compares whole sets of names, so a scenario that passes without a working vesk breaks this as
  // surely as an unexpected failure does.
  EXPECT_EQ(names_of(run.failures), std::set<std::string>(all_scenarios.begin(), all_scenarios.end()));
  for (const auto& [name, text] : run.failures) {
    const std::string_view says = remind_scenarios.contains(name) ? GetParam().remind_says : GetParam().hook_says;
    // The template is picked at run time, so fmt cannot check it while compiling and needs
    // fmt::runtime. With vesk at /tmp/w/vesk, "{}: Permission denied" becomes "/tmp/w/vesk:
    // Permission denied".
    const std::string expected = fmt::format(fmt::runtime(says), platform::path_text(vesk));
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
                         fs::copy_file(built_path(STAND_IN_EXECUTABLE), vesk);
                         // Replaces the whole mode instead of taking one bit away, so group and
                         // others lose their execute bits too.
                         fs::permissions(vesk, fs::perms::owner_read | fs::perms::owner_write);
                       },
                       "vesk binary must be built: {}: Permission denied",
                       "vesk binary must be built: {}: Permission denied",
                       "Windows has no execute permission bit"},
        UnstartableRow{"in an unknown format",
                       [](const fs::path& vesk) {
                         // Two literals because a hex escape takes in as many hex digits as
                         // follow: written as one, the E of ELF would join the escape before it.
                         suite::write_file_exact(vesk, std::string("\x7f" "ELF but not really\x01\x02", 20));
                         // With the execute bit set, the start gets past the permission check of
                         // the row above and fails on the contents instead.
                         fs::permissions(vesk, fs::perms::owner_all);
                       },
                       "vesk hook-idle subprocess: cannot start {}: " + not_executable,
                       "vesk version-remind subprocess: cannot start {}: " + not_executable}),
    [](const testing::TestParamInfo<UnstartableRow>& row) {
      // googletest takes only letters, digits and underscores in these names: "in an unknown
      // format" becomes "in_an_unknown_format".
      std::string name = row.param.description;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// The environment each child saw: the suite's own, guarded per block, plus the
// command's edits. A later scenario must see nothing of an earlier one.
TEST(FaultMatrixEnvironment, EveryChildSeesOnlyItsOwnBlock) {
  Workspace ws(built_path(DOUBLE_EXECUTABLE));
  fs::copy_file(built_path(REFERENCE_FILE), ws.reference());
  const auto log = ws.root() / "env.log";
  // The log variable makes the double append one line per start. The other three are values no
  // scenario should let through: a leaked 9.9.9 or /outer/home fails the comparisons below.
  const auto run = run_suite(ws, {{"VESK_DOUBLE_ENV_LOG", platform::path_text(log)},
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
    // Splits command|argument|home|root|version. An empty argument between two bars still counts
    // as a field, but an empty version at the end would not, leaving four; the assertion then
    // stops the test before field[4] is read.
    for (std::string part; std::getline(fields, part, '|');) field.push_back(part);
    ASSERT_EQ(field.size(), 5u) << line;
    const auto& [command, argument, home, root, version] = std::tie(field[0], field[1], field[2], field[3], field[4]);
    EXPECT_EQ(home, root) << line;
    EXPECT_TRUE(home.starts_with(platform::path_text(ws.tmp()))) << line;
    // insert reports false for a home already in the set, so two starts of vesk that share a home
    // fail here.
    EXPECT_TRUE(homes.insert(home).second) << "a sandbox was reused: " << line;
    // Only a reminder for 1.10.9 runs with the version override. "version-remind" with another
    // argument, or with none, must see it unset, although the suite itself was started with 9.9.9;
    // each other command must see 1.10.10.
    const bool versionless = command == "version-remind" && argument != "1.10.9";
    EXPECT_EQ(version, versionless ? "<unset>" : "1.10.10") << line;
  }
  // With an empty log the loop would check nothing and the test would pass.
  EXPECT_GT(lines, 0);
}

struct ReferenceRow {
  const char* description;
  // Makes the file's contents from the true reference, so the rows stay right when the reference
  // is regenerated.
  std::optional<std::string> (*content)(const std::string& reference);  // nothing: no file
  std::string_view note;  // the expected note, or "" for none
};

void PrintTo(const ReferenceRow& row, std::ostream* os) { *os << row.description; }

// Both notes are only beginnings, up to the backtick that opens the command. The test checks the
// closing backtick and full stop, and leaves the command between them free.
constexpr std::string_view MISSING_NOTE =
    "NOTE: reference file at tests/fixtures/version_changelog_block_reference.txt missing. Regenerate via `";
constexpr std::string_view DIFFERS_NOTE =
    "NOTE: reference file at tests/fixtures/version_changelog_block_reference.txt differs from live output. "
    "Regenerate via `";

class ReferenceNotes : public testing::TestWithParam<ReferenceRow> {};

// Whatever state the reference file is in, no scenario may fail for it: the only sign is a single
// note on stderr, and none when the texts agree.
TEST_P(ReferenceNotes, AtMostOneNoteAndTheScenarioPasses) {
  Workspace ws(built_path(STAND_IN_EXECUTABLE));
  const std::string reference = testkit::read_file(built_path(REFERENCE_FILE));
  // An empty optional skips the write, which leaves the workspace without a reference file.
  if (auto content = GetParam().content(reference)) suite::write_file_exact(ws.reference(), *content);
  const auto run = run_suite(ws, {});
  EXPECT_TRUE(run.failures.empty()) << testing::PrintToString(names_of(run.failures));

  const std::string stderr_text = suite::decode_lossy_utf8(run.output.stderr_bytes);
  std::vector<std::string> notes;
  std::stringstream lines(stderr_text);
  for (std::string line; std::getline(lines, line);) {
    // Left in place, the carriage return would make the check for the closing "`." fail.
    if (line.ends_with('\r')) line.pop_back();  // a Windows console line
    if (line.starts_with("NOTE:")) notes.push_back(line);
  }
  if (GetParam().note.empty()) {
    EXPECT_TRUE(notes.empty()) << stderr_text;
  } else {
    // Stops here on any other count, so front() is not called on an empty vector.
    ASSERT_EQ(notes.size(), 1u) << stderr_text;
    EXPECT_TRUE(notes.front().starts_with(GetParam().note)) << notes.front();
    EXPECT_TRUE(notes.front().ends_with("`.")) << notes.front();
  }
}

// White space around the text does not count as a difference, and a file that is not UTF-8 gets
// the same note as a missing one. Without a name function the cases are numbered, and PrintTo
// supplies the description.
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
                       // Swaps in y where an x already stands, so the text changes whatever the
                       // byte was. The middle byte must be a one-byte character: breaking a longer
                       // one would make the file invalid UTF-8, which is the next row's case.
                       changed[changed.size() / 2] = changed[changed.size() / 2] == 'x' ? 'y' : 'x';
                       return changed;
                     },
                     DIFFERS_NOTE},
        ReferenceRow{"not UTF-8", [](const std::string& r) -> std::optional<std::string> { return r + "\xff"; },
                     MISSING_NOTE}));

struct SelectionRow {
  const char* description;
  // An environment variable for the suite; googletest takes the defaults of its flags from GTEST_
  // variables.
  testkit::EnvEdit setting;
  int status;
  std::string_view says;  // on stderr, or "" for nothing of ours
};

void PrintTo(const SelectionRow& row, std::ostream* os) { *os << row.description; }

class SuiteSelection : public testing::TestWithParam<SelectionRow> {};

// A filter that selects nothing is a typo, which must not pass; a listing runs nothing and is no failure.
TEST_P(SuiteSelection, ExitsWithTheStatusOfWhatWasSelected) {
  Workspace ws(built_path(STAND_IN_EXECUTABLE));
  const auto run = run_suite(ws, {GetParam().setting});
  const std::string stderr_text = suite::decode_lossy_utf8(run.output.stderr_bytes);
  EXPECT_EQ(run.output.status.code, GetParam().status) << run.output.status.describe() << "\n" << stderr_text;
  // The listing row runs no scenario either, so what is checked is that the complaint about an
  // empty selection stays away.
  if (GetParam().says.empty()) {
    EXPECT_FALSE(suite::contains(stderr_text, "no scenario was run")) << stderr_text;
  } else {
    EXPECT_TRUE(suite::contains(stderr_text, GetParam().says)) << stderr_text;
    EXPECT_TRUE(run.ran.empty());
  }
}

// The name function knows two rows only. A third would be called "listing" as well, and googletest
// refuses duplicate names, so extend both together.
INSTANTIATE_TEST_SUITE_P(
    Rows, SuiteSelection,
    testing::Values(SelectionRow{"a filter matching no scenario", {"GTEST_FILTER", "*single_stp*"}, 1,
                                 R"(no scenario was run: the filter "*single_stp*" selects none)"},
                    SelectionRow{"a listing", {"GTEST_LIST_TESTS", "1"}, 0, ""}),
    [](const testing::TestParamInfo<SelectionRow>& row) { return row.index == 0 ? "no_match" : "listing"; });

// Reports place each scenario where its function is defined, by the source's
// own relative name, never by the build machine's folder.
TEST(SuiteReport, PlacesEachScenarioAtItsFunction) {
  Workspace ws(built_path(STAND_IN_EXECUTABLE));
  fs::copy_file(built_path(REFERENCE_FILE), ws.reference());
  // The result is dropped because this test reads only the report file the run leaves.
  static_cast<void>(run_suite(ws, {}));
  const std::string report = testkit::read_file(ws.report());
  // Three steps up from the reference file: /src/tests/fixtures/x.txt gives /src/tests/fixtures,
  // then /src/tests, then /src.
  const fs::path source_root = fs::path(REFERENCE_FILE).parent_path().parent_path().parent_path();
  EXPECT_FALSE(suite::contains(report, platform::path_text(source_root))) << report;
  std::vector<std::string> source_lines;
  std::istringstream source(testkit::read_file(source_root / "tests" / "version_changelog.cpp"));
  for (std::string line; std::getline(source, line);) source_lines.push_back(line);
  const auto parsed = nlohmann::json::parse(report);
  int placed = 0;
  // Looks at the first test suite of the report only; the count at the end fails if scenarios are
  // missing from it.
  for (const auto& test : parsed.at("testsuites").at(0).at("testsuite")) {
    const std::string name = test.at("name");
    EXPECT_EQ(test.at("file"), "tests/version_changelog.cpp") << name;
    const int line = test.at("line");
    ASSERT_TRUE(line >= 1 && static_cast<std::size_t>(line) <= source_lines.size()) << name << " at " << line;
    // The closing parenthesis is part of the match, so a scenario whose name merely begins with
    // this one is not taken for it.
    EXPECT_TRUE(source_lines[line - 1].starts_with("SCENARIO(" + name + ")")) << name << ": " << source_lines[line - 1];
    ++placed;
  }
  EXPECT_EQ(placed, static_cast<int>(all_scenarios.size()));
}

#ifndef _WIN32
// A vesk that exits 0 having only written why it cannot work: every failed
// scenario shows that line, and of the variables run-against sets, the one
// naming the program shows in reproducers; neither ever reaches vesk.
TEST(SuiteTrace, EveryFailureShowsWhatVeskWroteOnStderr) {
  Workspace ws(std::nullopt);
  // In sh, ${NAME-word} gives the word only when NAME is unset, not when it is empty. The words
  // "nothing" and "alone" in the trace therefore show that both variables were removed, not just
  // blanked.
  suite::write_file_exact(ws.vesk(),
                          "#!/bin/sh\necho \"vesk: cannot find module 'sqlite3' (told ${VESK_RUN_AGAINST-nothing}, "
                          "${VESK_RUN_WITH_OTHERS-alone})\" >&2\n");
  fs::permissions(ws.vesk(), fs::perms::owner_all);
  // The space in the first path shows whether reproducers quote it for the shell.
  const auto run = run_suite(ws, {{"VESK_RUN_AGAINST", "/their build/vesk"}, {"VESK_RUN_WITH_OTHERS", "1"}});
  expect_all_ran(run);
  EXPECT_FALSE(run.failures.empty());
  for (const auto& [name, text] : run.failures) {
    // A raw string, so the \n is a backslash and an n: the trace shows stderr quoted, with its
    // line end escaped.
    EXPECT_TRUE(suite::contains(text, R"(stderr: "vesk: cannot find module 'sqlite3' (told nothing, alone)\n")"))
        << name << "\n" << text;
  }
  for (const auto& [name, script] : run.reproducers) {
    // The script runs the program named by the variable, while its comment names the file that the
    // suite really started.
    EXPECT_TRUE(suite::contains(script, "\n  exec '/their build/vesk' ")) << name << "\n" << script;
    EXPECT_TRUE(suite::contains(script, "# The suite ran " + suite::quoted_form(platform::path_text(ws.vesk()))))
        << name << "\n" << script;
  }
  // Unlike a vesk that cannot start, this one ran in each failed scenario, so each failure needs
  // its reproducer.
  EXPECT_EQ(names_of(run.reproducers), names_of(run.failures));
  expect_no_leftovers(ws);
}

// A signal during the scenario that runs last: the tests are over when the
// handler writes its note, yet the suite must still end by that signal rather
// than exit with a status of its own.
TEST(FaultMatrixInterrupt, ASignalDuringTheLastScenarioStillEndsTheSuiteByIt) {
  Workspace ws(built_path(DOUBLE_EXECUTABLE));
  fs::copy_file(built_path(REFERENCE_FILE), ws.reference());
  // The fault sends SIGTERM to the double's parent, the suite, from within the hook. Filtering
  // down to one scenario makes that one the last.
  const auto run = run_suite(ws, {fault_choice("terminate_suite"),
                                  {"GTEST_FILTER", "*." + std::string(SINGLE_STEP)}});
  const std::string stderr_text = suite::decode_lossy_utf8(run.output.stderr_bytes);
  // Checks the signal the process died of; an ordinary exit, even with a failing status, does not
  // satisfy this.
  EXPECT_EQ(run.output.status.signal, SIGTERM) << run.output.status.describe() << "\n" << stderr_text;
  EXPECT_TRUE(suite::contains(stderr_text, interrupted_note("SIGTERM"))) << stderr_text;
  expect_no_leftovers(ws);
}
#endif

}  // namespace
