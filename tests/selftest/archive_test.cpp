// The release archive as a user gets it: unpacked by the build into an empty
// folder outside the source tree (VESK_UNPACKED_ARCHIVE), it holds exactly its
// files, and its run script runs the suite it holds against the vesk it is
// given, from any working folder, and leaves nothing behind.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "built_path.hpp"
#include "fault_rows.hpp"
#include "matrix_workspace.hpp"
#include "platform/path_text.hpp"
#include "suite/text.hpp"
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
  // A copy of `program` in the user's build.
  fs::path own(const fs::path& program) const {
    const fs::path copy = build() / program_file("vesk");
    fs::copy_file(program, copy);
    return copy;
  }

 private:
  testkit::TempDir root_{"vesk-archive-user"};
};

// The run script started as a user starts it, from the user's folder.
testkit::CapturedOutput run_against(const User& user, const std::string& vesk, std::vector<std::string> args,
                                    testkit::EnvEdits edits = {}) {
  // The archive's own suite, never one named for a source checkout.
  edits.push_back({"VESK_SUITE", std::nullopt});
  for (const auto variable : testkit::temp_folder_variables) {
    edits.push_back({std::string(variable), platform::path_text(user.tmp())});
  }
  const std::string script = platform::path_text(archive_root() / RUN_AGAINST);
  args.insert(args.begin(), vesk);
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

// The run made nothing that outlived it, in the temporary folder or where it ran.
void expect_nothing_left(const User& user) {
  EXPECT_TRUE(fs::is_empty(user.tmp())) << "left in the temporary folder: "
                                        << platform::path_text(fs::directory_iterator(user.tmp())->path());
  EXPECT_TRUE(fs::is_empty(user.cwd())) << "the working folder must stay empty";
}

// A file's bytes and permissions, to show it was left as it was.
std::string fingerprint(const fs::path& file) {
  return std::to_string(static_cast<unsigned>(fs::status(file).permissions())) + " " +
         testkit::read_file(file, fs::file_size(file) + 1);
}

const Row& row_of(std::string_view fault) {
  for (const Row& row : fault_rows) {
    if (row.fault == fault) return row;
  }
  throw std::invalid_argument("no fault row named " + std::string(fault));
}

TEST(Archive, HoldsTheSuiteItsPropertiesTheReferenceFileUsageAndTheRunScript) {
  const std::string top = required_variable("VESK_ARCHIVE_FOLDER");
  const std::set<std::string> expected{top,
                                       top + "/USAGE",
                                       top + "/" + std::string(RUN_AGAINST),
                                       top + "/bin",
                                       top + "/bin/" + program_file("version_changelog"),
                                       top + "/bin/" + program_file("version_changelog_properties"),
                                       top + "/tests",
                                       top + "/tests/fixtures",
                                       top + "/tests/fixtures/version_changelog_block_reference.txt"};
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(unpacked())) {
    found.insert(fs::relative(entry.path(), unpacked()).generic_string());
  }
  EXPECT_EQ(found, expected);
  const fs::path reference = archive_root() / "tests" / "fixtures" / "version_changelog_block_reference.txt";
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

TEST(RunAgainst, TheStandInPassesAllSixteenWithNoNote) {
  const User user;
  const fs::path vesk = user.own(built_path(STAND_IN_EXECUTABLE));
  const std::string before = fingerprint(vesk);
  const auto run = read_report(user.report(), run_against(user, platform::path_text(vesk), {report_arg(user)}));
  EXPECT_TRUE(run.output.status.success()) << shown(run.output);
  expect_all_ran(run);
  EXPECT_TRUE(run.failures.empty()) << testing::PrintToString(names_of(run.failures));
  EXPECT_FALSE(suite::contains(suite::decode_lossy_utf8(run.output.stderr_bytes), "NOTE:")) << shown(run.output);
  EXPECT_EQ(fingerprint(vesk), before) << "the user's vesk changed";
  expect_nothing_left(user);
}

TEST(RunAgainst, TheFaultDoubleFailsExactlyItsScenarioWithItsMessage) {
  const Row& row = row_of("two_rows");
  const User user;
  const fs::path vesk = user.own(built_path(DOUBLE_EXECUTABLE));
  const auto run = read_report(user.report(), run_against(user, platform::path_text(vesk), {report_arg(user)},
                                                          {{"VESK_DOUBLE_FAULT", std::string(row.fault)}}));
  EXPECT_EQ(run.output.status.code, 1) << shown(run.output);
  expect_all_ran(run);
  std::set<std::string> expected;
  for (const Failure& failure : row.failures) expected.insert(std::string(failure.scenario));
  ASSERT_EQ(names_of(run.failures), expected) << shown(run.output);
  for (const Failure& failure : row.failures) {
    for (std::string_view says : failure.says) {
      EXPECT_TRUE(suite::contains(run.failures.at(std::string(failure.scenario)), says)) << says;
    }
  }
  expect_nothing_left(user);
}

// GoogleTest's own arguments reach the suite, and its status comes back.
TEST(RunAgainst, PassesAFilterThroughAndExitsWithTheSuitesStatus) {
  struct Case {
    std::string filter;
    std::set<std::string> ran;
    int status;
  };
  std::set<std::string> all_but_floor(all_scenarios.begin(), all_scenarios.end());
  all_but_floor.erase(std::string(FLOOR));
  const std::vector<Case> cases{{"--gtest_filter=*" + std::string(FLOOR), {std::string(FLOOR)}, 1},
                                {"--gtest_filter=-*" + std::string(FLOOR), all_but_floor, 0}};
  for (const Case& c : cases) {
    const User user;
    const fs::path vesk = user.own(built_path(DOUBLE_EXECUTABLE));
    const auto run = read_report(user.report(), run_against(user, platform::path_text(vesk), {c.filter, report_arg(user)},
                                                            {{"VESK_DOUBLE_FAULT", "two_rows"}}));
    EXPECT_EQ(run.ran, c.ran) << c.filter;
    EXPECT_EQ(run.output.status.code, c.status) << c.filter << "\n" << shown(run.output);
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
