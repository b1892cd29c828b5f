#pragma once

// The fault matrix's workspace: a private folder holding a copy of the suite
// beside a product, the run of that suite and the reading of its report, the
// processes the double left, and the run of a printed reproducer.
#include <signal.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "built_path.hpp"
#include "fault_rows.hpp"
#include "platform/process_id.hpp"
#ifndef _WIN32
#include "platform/process_table.hpp"
#endif
#include "testkit/child_process.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace matrix {

// A private workspace: the suite copied beside a product, a working folder
// that may hold the reference file, a TMPDIR of its own, and a tree outside
// the sandboxes (with a folder only its owner may read) that nothing the
// suite does may change.
class Workspace {
 public:
  // `suite_program`: the suite, or another program that finds vesk beside itself.
  explicit Workspace(std::optional<fs::path> product, fs::path suite_program = built_path(SUITE_EXECUTABLE))
      : suite_name_(suite_program.filename()) {
    fs::create_directories(bin());
    fs::create_directories(cwd() / "tests" / "fixtures");
    fs::create_directories(tmp());
    fs::create_directories(attic());
    fs::create_directories(outside() / "locked");
    testkit::write_file(outside() / "locked" / "kept", "outside the sandbox");
    testkit::write_file(outside() / "note", "outside too");
    fs::permissions(outside() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    fs::copy_file(suite_program, suite());
    if (product) fs::copy_file(*product, vesk());
  }
  fs::path bin() const { return root_.path() / "bin"; }
  fs::path suite() const { return bin() / suite_name_; }
  fs::path vesk() const { return bin() / program_file("vesk"); }
  fs::path cwd() const { return root_.path() / "cwd"; }
  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path outside() const { return root_.path() / "outside"; }
  fs::path attic() const { return root_.path() / "attic"; }
  fs::path children_log() const { return root_.path() / "children.log"; }
  fs::path reference() const { return cwd() / "tests" / "fixtures" / "version_changelog_block_reference.txt"; }
  fs::path report() const { return root_.path() / "report.json"; }
  fs::path root() const { return root_.path(); }

 private:
  fs::path suite_name_;
  testkit::TempDir root_{"vesk-matrix"};
};

struct SuiteRun {
  testkit::CapturedOutput output;
  std::map<std::string, std::string> failures;  // scenario -> its failure report
  std::map<std::string, std::string> reproducers;  // scenario -> its "reproducer" property
  std::set<std::string> ran;
  std::map<std::string, std::string> containment;  // scenario -> its "containment" property, where it has one
};

// The environment edit that gives the double `fault`.
testkit::EnvEdit fault_choice(faults::Name fault);

// Every entry below `root` with its mode and, for a file, its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root);

// Runs the suite with the double's hooks into the workspace; a suite that
// died writes no report, and then nothing ran. `args` follow the report's.
// Unless `as_user` is empty the suite runs as that user (POSIX, started by
// root), to whom the workspace must belong.
SuiteRun run_suite(const Workspace& ws, testkit::EnvEdits edits, std::vector<std::string> args = {},
                   const std::string& as_user = "");
// The suite's JSON report read back beside the run's output; a missing
// report means nothing ran.
SuiteRun read_report(const fs::path& report_file, testkit::CapturedOutput output);

std::set<std::string> names_of(const std::map<std::string, std::string>& failures);
void expect_all_ran(const SuiteRun& run);
// No sandbox is left in the workspace's TMPDIR.
void expect_no_leftovers(const Workspace& ws);

// The processes the double left behind, each of which the suite must have
// ended; any still there is ended when the test ends, however it ends.
class LeftBehind {
 public:
  explicit LeftBehind(fs::path log) : log_(std::move(log)) {}
  LeftBehind(const LeftBehind&) = delete;
  LeftBehind& operator=(const LeftBehind&) = delete;
  // Only the POSIX double leaves processes; on Windows the log stays empty.
  ~LeftBehind() {
#ifndef _WIN32
    // Only one numbered in our own PID namespace can be named by its pid;
    // one in a child's namespace ends with the namespace.
    for (const std::string& name : names()) {
      const auto parsed = platform::parse_process_name(name);
      if (parsed && (parsed->pid_namespace == 0 || parsed->pid_namespace == platform::own_pid_namespace())) {
        ::kill(parsed->pid, SIGKILL);
      }
    }
#endif
  }
  // As the double logged them: platform::process_name on POSIX, pids on Windows.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    // Absent until the double leaves a process behind.
    std::istringstream in(testkit::read_regular_file(log_).bytes.value_or(""));
    for (std::string name; in >> name;) found.push_back(name);
    return found;
  }

 private:
  fs::path log_;
};

// No process the suite started is left: the run of the suite left nothing
// for us to end, and every process the double logged is gone.
void expect_no_process_left(const SuiteRun& run, const LeftBehind& children);

// Runs the script with sh from an empty folder, TMPDIR pointing at another,
// against the same faulty double, and checks it made its folder and nothing else.
void run_reproducer(const Workspace& ws, faults::Name fault, const std::string& script,
                    const Reproduction& reproduction);

}  // namespace matrix
