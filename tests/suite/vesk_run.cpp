/*
 * Runs vesk once, gathers what is needed to judge and repeat the run, and words the messages about
 * it. run_vesk returns a VeskRun; a RunTrace built on it then puts the run's status and output
 * into GoogleTest's trace while the checks that follow execute. Readers deeper in the suite reach
 * that trace through the thread's current_trace, so trace_finding needs no handle passed to it.
 * When the RunTrace goes, it restores the outer trace and, if the test has failed, prints a
 * reproducer.
 */
#include "suite/vesk_run.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "suite/env_guard.hpp"
#include "suite/judged_files.hpp"
#include "suite/reproducer.hpp"
#include "suite/text.hpp"
#include "testkit/interrupts.hpp"
#include "testkit/process_tree.hpp"

namespace suite {
namespace {

// The innermost live RunTrace on this thread. Each one saves the previous value in outer_ and puts
// it back on destruction, so they must be destroyed in reverse order of creation.
thread_local RunTrace* current_trace = nullptr;

// The block's own values of what the guard set, as the child inherits them.
testkit::EnvEdits guarded_environment() {
  // A guarded variable that is not set still gets an entry, one without a value, so the reproducer
  // can tell it apart from a variable set to an empty string.
  testkit::EnvEdits edits;
  for (std::string_view name : GUARDED_VARIABLES) {
    std::string variable(name);
    auto value = testkit::get_env(variable);
    edits.push_back({std::move(variable), std::move(value)});
  }
  return edits;
}

std::string processes(std::size_t count) { return fmt::format("{} process{}", count, count == 1 ? "" : "es"); }

}  // namespace

// GoogleTest has no current test info outside a running test, hence the fallback name.
std::string current_scenario() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return info ? info->name() : "(outside a scenario)";
}

// Without a SeedLog the root stays empty: no snapshot of judged files is taken, and
// changed_after_exit stays empty too.
VeskRun run_vesk(const VeskCommand& command) {
  const SeedLog* seeded = SeedLog::current();
  const std::filesystem::path root = seeded ? seeded->root() : std::filesystem::path();
  // Judged as it stood at vesk's exit; a leftover's later change is a fault of its own.
  std::optional<JudgedFiles> at_exit;
  // The callback takes the first snapshot at vesk's exit, while processes it left behind may still
  // be running.
  CapturedOutput output = root.empty() ? command.output() : command.output([&] { at_exit = JudgedFiles::take(root); });
  VeskRun run{std::move(output),
              current_scenario(),
              root,
              seeded ? seeded->files() : std::vector<SeededFile>(),
              guarded_environment(),
              command.child_command(),
              {}};
  // The second snapshot is taken after output() has returned, when the leftovers have been ended.
  // A file that differs between the two was therefore changed after vesk's own exit.
  if (at_exit) run.changed_after_exit = at_exit->changed_in(JudgedFiles::take(root));
  // Said in the scenario's result, as a property of the reports.
  if (!testkit::containment_certain()) testing::Test::RecordProperty("containment", std::string(CONTAINMENT_UNCERTAIN));
  if (run.output.left_running > 0) std::cerr << left_running_note(run.scenario, run.output.left_running) << std::flush;
  return run;
}

// Keeps a reference to the run, so the run must outlive the trace; VESK_RUN declares the run first
// for that reason. The status line is pushed before the output line, and the members are destroyed
// in the opposite order.
RunTrace::RunTrace(const VeskRun& run, const char* file, int line)
    : run_(run), file_(file), line_(line), outer_(current_trace), status_(file, line, run_ended_line(run.output)) {
  // Held-open and over-limit runs fail with a message that already shows both streams.
  if (!run.output.output_held_open && !run.output.output_over_limit) output_.emplace(file, line, run_output_line(run.output));
  current_trace = this;
}

// ScopedTrace objects form a stack, so the findings are popped here by hand before output_ and
// status_ go. A vector's own destructor promises no such order.
RunTrace::~RunTrace() {
  while (!findings_.empty()) findings_.pop_back();  // newest first, as they were pushed
  // Restored before the early return below, so current_trace does not keep pointing at this object
  // on a passing test.
  current_trace = outer_;
  // An interrupted run says so in its failure; there is nothing of vesk's to repeat.
  if (!testing::Test::HasFailure() || interrupted()) return;
  // An exception that left a destructor would terminate the program, so a failure to build the
  // script becomes a line on stdout.
  try {
    const std::string script =
        reproducer_script({run_.scenario, run_.sandbox_root, run_.seeded, run_.inherited, run_.command, given_vesk()});
    std::cout << "Reproducer of the failed vesk run (" << file_ << ":" << line_ << "):\n" << script << "\n" << std::flush;
    testing::Test::RecordProperty("reproducer", script);
  } catch (const std::exception& e) {
    std::cout << "No reproducer of the failed vesk run: " << e.what() << "\n" << std::flush;
  }
}

// Findings are compared by their text alone, so a check that reads the same file twice adds its
// line once. The text is used for the trace before it is moved into the list.
void trace_finding(std::string text) {
  RunTrace* trace = current_trace;
  if (trace == nullptr) return;
  if (std::find(trace->finding_texts_.begin(), trace->finding_texts_.end(), text) != trace->finding_texts_.end()) return;
  trace->findings_.push_back(std::make_unique<testing::ScopedTrace>(trace->file_, trace->line_, text));
  trace->finding_texts_.push_back(std::move(text));
}

// With two leftovers the line ends in "; the suite then ended 2 processes it left running"; with
// one it says "1 process".
std::string run_ended_line(const CapturedOutput& output) {
  std::string line = fmt::format("vesk run ended: {}", output.status.describe());
  if (output.left_running > 0) line += fmt::format("; the suite then ended {} it left running", processes(output.left_running));
  return line;
}

// Decoded first, then cut, then quoted: the cut sees valid UTF-8, and the escapes added by the
// quoting do not count towards the limit.
std::string run_output_line(const CapturedOutput& output) {
  const auto stream = [](const std::string& bytes) { return quoted_form(shown(decode_lossy_utf8(bytes))); };
  return fmt::format("vesk's stdout: {}; stderr: {}", stream(output.stdout_bytes), stream(output.stderr_bytes));
}

std::string held_open_message(const CapturedOutput& output) {
  return fmt::format(
      "vesk's stdout or stderr stayed open after vesk exited, held by a process it started, so its output could "
      "not be read to its end (the suite stopped reading {} s after the exit and ended that process); captured "
      "stdout: {} stderr: {}",
      std::chrono::duration_cast<std::chrono::seconds>(testkit::OUTPUT_GRACE).count(),
      shown(decode_lossy_utf8(output.stdout_bytes)), shown(decode_lossy_utf8(output.stderr_bytes)));
}

std::string over_limit_message(const CapturedOutput& output) {
  // Cut before decoding: the kept stream may be the whole bound.
  const auto cut = [](const std::string& bytes) { return decode_lossy_utf8(shown(bytes)); };
  // The shift by 20 turns the limit from bytes into MiB.
  return fmt::format(
      "vesk wrote more than the {} MiB the suite keeps of its stdout or stderr, so the suite ended it and what it "
      "started: {} bytes of stdout and {} bytes of stderr read by then (a hook that writes this much is broken, "
      "whichever check would judge it); captured stdout: {} stderr: {}",
      testkit::OUTPUT_LIMIT >> 20, output.stdout_read, output.stderr_read, cut(output.stdout_bytes),
      cut(output.stderr_bytes));
}

std::string signal_sent_message(const CapturedOutput& output) {
  std::vector<std::string> names;
  for (const int signal : output.signals_sent_to_us) names.push_back(testkit::signal_name(signal));
  return fmt::format("vesk sent the suite {}", fmt::join(names, ", "));
}

// The first argument alone decides the wording; a run without arguments counts as a command.
std::string changed_after_exit_message(const VeskRun& run) {
  const bool hook = !run.command.args.empty() && run.command.args.front() == "hook-idle";
  return fmt::format("a process vesk left running changed {} after vesk exited; {} must be done when it returns",
                     fmt::join(run.changed_after_exit, ", "), hook ? "a hook's work" : "a command's work");
}

std::string left_running_note(std::string_view scenario, std::size_t count) {
  return fmt::format("NOTE: {}: vesk left {} running after it exited; the suite ended {} before judging.\n", scenario,
                     processes(count), count == 1 ? "it" : "them");
}

// Signal number 0 stands for no interrupt, so interrupted_message has a signal to name only while
// this holds.
bool interrupted() { return testkit::interrupting_signal() != 0; }

std::string interrupted_message() {
  return fmt::format("the scenario was interrupted: the suite received {} and ended this vesk run, which is not judged",
                     testkit::signal_name(testkit::interrupting_signal()));
}

}  // namespace suite
