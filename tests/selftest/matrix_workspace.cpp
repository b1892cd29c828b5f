/*
 * Runs a copied test suite in its private workspace and turns the outcome into data that tests can
 * check. run_suite points the suite's environment and arguments at the workspace folders, waits
 * for the child, and hands its output to read_report, which fills a SuiteRun from the JSON report.
 * The expect functions then compare that result, the temp folder and the logged processes with
 * what a well-behaved run leaves. run_reproducer follows a separate path: it runs one printed
 * script under sh and parses the lines it ends with.
 */
#include "matrix_workspace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/path_text.hpp"
#include "suite/files.hpp"
#include "suite/fixtures.hpp"
#include "suite/text.hpp"
#include "testkit/process_tree.hpp"
#include "testkit/temp_dir.hpp"

namespace matrix {
namespace {

// GoogleTest's JSON report escapes each byte of a multi-byte character as its
// own \u00XX; put the bytes back together.
std::string report_bytes(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Only C2 and C3 lead the two-byte forms of U+0080 to U+00FF, so each such pair folds into one
    // byte. For é (C3 A9) the parsed report holds C3 83 C2 A9: C3 83 gives C3 and C2 A9 gives A9.
    // A lead at the very end has no partner and is copied as it is.
    if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      bytes += static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

}  // namespace

// The name "" yields an empty variable, which stands for no fault.
testkit::EnvEdit fault_choice(faults::Name fault) {
  return {std::string(faults::FAULT_VARIABLE), std::string(fault.text)};
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // symlink_status describes a link itself, so replacing a file by a link to identical bytes
    // still changes the entry. The is_regular_file test below does follow links.
    const fs::file_status status = fs::symlink_status(entry.path());
    std::string what = fmt::format("type {} mode {:o}", static_cast<int>(status.type()),
                                   static_cast<unsigned>(status.permissions()));
    if (entry.is_regular_file()) what += " " + suite::read_utf8_file(entry.path()).value_or("<unreadable>");
    tree[platform::path_text(fs::relative(entry.path(), root))] = what;
  }
  return tree;
}

SuiteRun run_suite(const Workspace& ws, testkit::EnvEdits edits, std::vector<std::string> args,
                   const std::string& as_user) {
  // A sharded matrix must not shard the suite it runs.
  edits.push_back({"GTEST_TOTAL_SHARDS", std::nullopt});
  edits.push_back({"GTEST_SHARD_INDEX", std::nullopt});
  for (const auto variable : testkit::temp_folder_variables) {
    edits.push_back({std::string(variable), platform::path_text(ws.tmp())});
  }
  edits.push_back({"VESK_DOUBLE_CHILD_LOG", platform::path_text(ws.children_log())});
  edits.push_back({"VESK_DOUBLE_OUTSIDE", platform::path_text(ws.outside())});
  edits.push_back({"VESK_DOUBLE_ATTIC", platform::path_text(ws.attic())});
  args.insert(args.begin(), "--gtest_output=json:" + platform::path_text(ws.report()));
  testkit::ChildCommand command{ws.suite(), std::move(args), std::move(edits), std::nullopt, ws.cwd(), std::nullopt};
#ifndef _WIN32
  if (!as_user.empty()) {
    // The arguments become user=NAME, the suite's path, the report option, then the caller's own,
    // because the program started is now the helper and not the suite.
    command.args.insert(command.args.begin(), {"user=" + as_user, ws.suite().string()});
    command.program = EXEC_WITH_EXECUTABLE;
  }
#else
  (void)as_user;
#endif
  // The child has ended before read_report's body begins, since arguments are evaluated first; the
  // report is therefore looked for only after the run.
  return read_report(ws.report(), testkit::run_child(command));
}

SuiteRun read_report(const fs::path& report_file, testkit::CapturedOutput output) {
  SuiteRun run{std::move(output), {}, {}, {}, {}};
  // With `ran` left empty, expect_all_ran fails for such a run instead of mistaking the absence of
  // failures for success.
  if (!fs::exists(report_file)) return run;
  const auto report = nlohmann::json::parse(testkit::read_file(report_file));
  for (const auto& group : report.at("testsuites")) {
    for (const auto& test : group.at("testsuite")) {
      const std::string name = test.at("name");
      run.ran.insert(name);
      if (test.contains("reproducer")) run.reproducers[name] = report_bytes(test.at("reproducer").get<std::string>());
      if (test.contains("containment")) run.containment[name] = test.at("containment").get<std::string>();
      // A passing test gets no entry in `failures`, so the keys of that map are exactly the failed
      // scenarios.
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
  // Comparing whole sets catches a scenario that did not run as well as one the table lacks.
  EXPECT_EQ(run.ran, std::set<std::string>(all_scenarios.begin(), all_scenarios.end()))
      << suite::decode_lossy_utf8(run.output.stdout_bytes);
}

void expect_no_leftovers(const Workspace& ws) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(ws.tmp())) left.push_back(platform::path_text(entry.path()));
  EXPECT_TRUE(left.empty()) << "sandboxes left behind, first: " << (left.empty() ? "" : left.front());
}

void expect_no_process_left(const SuiteRun& run, const LeftBehind& children) {
  EXPECT_EQ(run.output.left_running, 0u) << "the suite left processes running";
  for (const std::string& name : children.names()) {
#ifdef _WIN32
    EXPECT_TRUE(testkit::leftover_gone(static_cast<platform::process_id>(std::stoul(name)))) << "still running: " << name;
#else
    EXPECT_TRUE(testkit::leftover_gone(std::string_view(name))) << "still running: " << name;
#endif
  }
}

void run_reproducer(const Workspace& ws, faults::Name fault, const std::string& script,
                    const Reproduction& reproduction) {
  // These folders sit beside ws.tmp(), so the script's folder does not count as a leftover of the
  // suite. They are not emptied here, so a folder kept from an earlier call in the same workspace
  // would break the check of `made` below.
  const fs::path tmp = ws.root() / "repro-tmp", cwd = ws.root() / "repro-cwd", file = ws.root() / "repro.sh";
  fs::create_directories(tmp);
  fs::create_directories(cwd);
  suite::write_file_exact(file, script);
  testkit::ChildProcess shell({"/bin/sh",
                               {file.string()},
                               {fault_choice(fault), {"TMPDIR", tmp.string()}},
                               std::nullopt,
                               cwd,
                               std::nullopt});
  const std::string pid = std::to_string(shell.pid_inside());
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
  // The prefixes are 18 and 8 characters long, so "vesk exit status: 3" leaves "3" for stoi.
  const Reproduced run{std::stoi(status_line.substr(18)), text.substr(0, status_at), folder_line.substr(8)};

  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(tmp)) made.push_back(entry.path());
  // Equality demands exactly one entry, spelled just as the script printed it.
  EXPECT_EQ(made, std::vector<fs::path>{run.folder}) << "the folder must be all it creates";
  EXPECT_TRUE(fs::is_empty(cwd)) << "nothing may land in the working folder";
  const auto record = suite::read_utf8_file(suite::perch_dir(run.folder, OWN_PERCH) / "info.json");
  // A run without this record passes. Where it exists, both ids must be the shell's: for pid 4242
  // it must contain "pid":4242,"parent_pid":4242, with the trailing comma keeping 42420 from
  // matching.
  if (record) {
    EXPECT_TRUE(suite::contains(*record, fmt::format(R"("pid":{},"parent_pid":{},)", pid, pid))) << *record;
  }
  reproduction.shows(run);
}

}  // namespace matrix
