#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_id.hpp"
#ifndef _WIN32
#include "platform/child_pid_namespace.hpp"
#endif
#include "testkit/environment.hpp"
#include "testkit/unique_fd.hpp"

// Starts a program as a child with an argv vector (no shell), environment
// edits, optional stdin bytes, and captures both output streams up to a bound.
namespace testkit {

// The most of each output stream a capture keeps: a child that writes
// without end would otherwise take all our memory.
inline constexpr std::size_t OUTPUT_LIMIT = std::size_t{64} << 20;

struct ExitStatus {
  std::optional<int> code;    // absent when the child ended by a signal
  std::optional<int> signal;  // the terminating signal, if any

  bool success() const { return code == 0; }
  // The exit code, or -1 for a child that ended without one.
  int code_or_minus_one() const { return code.value_or(-1); }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The child exited, but something it started still held an output pipe
  // open when the grace ran out; reading stopped there.
  bool output_held_open = false;
  // Processes the child left running, ended once it had exited and the grace
  // was over.
  std::size_t left_running = 0;
  // The time limit ran out and the child was killed with SIGKILL (on
  // Windows: ended with its job, exit code 1).
  bool timed_out = false;
  // Bytes read from each stream, kept or not.
  std::uint64_t stdout_read = 0;
  std::uint64_t stderr_read = 0;
  // A stream went past the command's output limit: only the limit's worth of
  // it is kept, the child and its group were killed, and reading stopped.
  bool output_over_limit = false;
  // Signals the child or what it started sent us, which therefore did not
  // end us (handle_interrupts, interrupts.hpp); none on Windows.
  std::vector<int> signals_sent_to_us = {};
};

struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // without argv[0], which is the program
  EnvEdits env_edits;             // applied in order on top of our environment; last wins
  std::optional<std::string> stdin_bytes;            // nothing: stdin is closed at once
  std::optional<std::filesystem::path> working_dir;  // nothing: ours
  // Nothing: wait as long as the child runs. Otherwise the child is killed
  // with SIGKILL once this much time has passed since the start.
  std::optional<std::chrono::milliseconds> time_limit;
  // Kept of each output stream; see CapturedOutput::output_over_limit.
  std::size_t output_limit = OUTPUT_LIMIT;
  // Called once the child has exited, with what it left stopped
  // (stop_leftovers, process_tree.hpp): what the child did is looked at here
  // as it stood at its exit. Then the leftovers run on for the output grace.
  std::function<void()> at_exit = {};
};

// How long, after the child has exited, we keep reading for the end of its
// output pipes. A process the child started may still hold them open.
inline constexpr std::chrono::milliseconds OUTPUT_GRACE{3000};

// One started child, in a process group of its own (on Windows: in a job
// object of its own, which every process it starts joins too). Its stdin is written as far as the pipe takes it at
// once, so several children can be started and run side by side before any
// of them is waited for. The destructor kills and reaps a child not waited for, and what it started.
class ChildProcess {
 public:
  // Throws std::system_error when the child cannot be started.
  explicit ChildProcess(const ChildCommand& command);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  platform::process_id pid() const noexcept { return pid_; }
  // Its pid as it sees it itself: pid(), but in a PID namespace of its own
  // (testkit/process_tree.hpp), where it is 2.
  platform::process_id pid_inside() const noexcept {
#ifndef _WIN32
    if (pid_namespace_) return 2;
#endif
    return pid_;
  }
  // Sends `signal`; on Windows, which has no signals, ends the child at once
  // with exit code 1.
  void kill(int signal) noexcept;

  // Writes the rest of stdin and drains both outputs together, so no pipe
  // can stall the run; a child that does not read its stdin is fine. Ends
  // the run once an output passes the command's output limit. Waits
  // for the exit (bounded only by the command's time limit), then at most
  // OUTPUT_GRACE for end-of-file, then ends what the child left running
  // (process_tree.hpp). Call once. Throws std::system_error when
  // waiting fails; a non-zero exit is not an error.
  CapturedOutput wait();

 private:
  std::string program_;
  std::optional<std::chrono::milliseconds> time_limit_;
  std::size_t output_limit_;
  std::function<void()> at_exit_;
  std::chrono::steady_clock::time_point started_;
  platform::process_id pid_ = 0;  // 0: no child
  bool reaped_ = false;
#ifdef _WIN32
  // The process and its job, and the threads that feed and drain its pipes.
  struct Running;
  std::unique_ptr<Running> running_;
#else
  UniqueFd pidfd_;  // readable once the child has exited; empty where the kernel has none
  // The child's own PID namespace, whose init tells its exit; or null.
  std::shared_ptr<platform::ChildPidNamespace> pid_namespace_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::string pending_stdin_;
  std::size_t stdin_written_ = 0;

  void write_stdin() noexcept;
  // Readable once the child has exited (or, in a namespace, once its init has news); -1 where nothing tells.
  int exit_fd() const noexcept;
  // The signals sent to the init of the child's namespace, taken as sent to us.
  void take_relayed_signals() noexcept;
#endif
  bool try_reap(ExitStatus& status);
  // After the reap: stops what the child left, calls at_exit, lets it run on.
  void look_at_exit() noexcept;
};

// Starts the child and waits for it: ChildProcess(command).wait().
CapturedOutput run_child(const ChildCommand& command);

}  // namespace testkit
