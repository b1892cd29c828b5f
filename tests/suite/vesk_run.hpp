#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "suite/files.hpp"
#include "suite/product.hpp"

namespace suite {

// The "containment" property of a scenario whose runs of vesk the suite
// cannot contain here.
inline constexpr std::string_view CONTAINMENT_UNCERTAIN =
    "uncertain: the suite has no cgroup of its own here and can make no PID namespace for vesk, so a process vesk "
    "started that left its process group "
    "was looked for only by scans, which one that forks and calls setsid fast enough may outrun and outlive";

// One finished run of vesk and what a reproducer of it needs.
struct VeskRun {
  CapturedOutput output;
  std::string scenario;
  std::filesystem::path sandbox_root;  // empty outside a sandbox
  std::vector<SeededFile> seeded;
  testkit::EnvEdits inherited;  // what the block's guard set, as the child inherited it
  testkit::ChildCommand command;
  // Judged files a process vesk left changed after vesk had exited (judged_files.hpp).
  std::vector<std::string> changed_after_exit;
};

// The name of the scenario running on this thread, for notes.
std::string current_scenario();

// Runs the command to completion (testkit ends whatever vesk left running
// before this returns) and writes one note when it left any.
VeskRun run_vesk(const VeskCommand& command);

// What a failure after a run shows under "Google Test trace": the run's exit
// status, its stdout and stderr (unless the run's own failure shows them),
// and what the readers found where they expected a file. When the block has
// failed by the time this goes, and not because the suite was interrupted, it
// prints a reproducer of the run on stdout and records it as the test's
// "reproducer" property (XML and JSON reports); it is built for a failure only.
class RunTrace {
 public:
  RunTrace(const VeskRun& run, const char* file, int line);
  RunTrace(const RunTrace&) = delete;
  RunTrace& operator=(const RunTrace&) = delete;
  ~RunTrace();

 private:
  friend void trace_finding(std::string text);
  const VeskRun& run_;
  const char* file_;
  int line_;
  RunTrace* outer_;
  testing::ScopedTrace status_;
  std::optional<testing::ScopedTrace> output_;
  std::vector<std::string> finding_texts_;
  std::vector<std::unique_ptr<testing::ScopedTrace>> findings_;
};

// Adds a line to the trace of the run being judged on this thread, once per
// text; nothing when no run is being judged.
void trace_finding(std::string text);

// "vesk run ended: exit status: 1", with the processes the suite ended.
std::string run_ended_line(const CapturedOutput& output);
// vesk's stdout and stderr as the trace shows them, each quoted and cut.
std::string run_output_line(const CapturedOutput& output);
// The failure of a run whose stdout or stderr a process it started held open
// past the grace.
std::string held_open_message(const CapturedOutput& output);
// The failure of a run that wrote more to stdout or stderr than the suite
// keeps (testkit::OUTPUT_LIMIT), and so was ended.
std::string over_limit_message(const CapturedOutput& output);
// The failure of a run whose vesk, or what it started, sent the suite a signal.
std::string signal_sent_message(const CapturedOutput& output);
// The failure of a run whose leftovers changed judged files after vesk exited.
std::string changed_after_exit_message(const VeskRun& run);
// The note for a run that left processes running.
std::string left_running_note(std::string_view scenario, std::size_t count);
// The failure of a run that the suite ended because it received a signal.
std::string interrupted_message();
bool interrupted();

}  // namespace suite

// Runs `command` as `run`, traces it for the checks that follow, and ends the
// block when the run cannot be judged: output past the bound or held open
// past the grace, judged files changed after vesk exited, a signal from vesk,
// or the suite interrupted.
#define VESK_RUN(run, command)                                                            \
  const ::suite::VeskRun run = ::suite::run_vesk(command);                                \
  const ::suite::RunTrace run##_trace(run, __FILE__, __LINE__);                           \
  ASSERT_FALSE(::suite::interrupted()) << ::suite::interrupted_message();                 \
  ASSERT_TRUE(run.output.signals_sent_to_us.empty()) << ::suite::signal_sent_message(run.output); \
  ASSERT_FALSE(run.output.output_over_limit) << ::suite::over_limit_message(run.output); \
  ASSERT_FALSE(run.output.output_held_open) << ::suite::held_open_message(run.output); \
  ASSERT_TRUE(run.changed_after_exit.empty()) << ::suite::changed_after_exit_message(run)
