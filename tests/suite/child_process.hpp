#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Runs a program as a child with an argv vector (no shell), environment
// edits, optional stdin bytes, and captures both output streams in full.
namespace suite {

struct EnvEdit {
  std::string name;
  std::optional<std::string> value;  // nothing: remove the variable
};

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
};

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // without argv[0]
  std::vector<EnvEdit> env_edits;  // applied in order on top of our environment; last wins
  std::optional<std::string> stdin_bytes;  // nothing: stdin is closed at once
  std::optional<std::filesystem::path> working_dir;  // nothing: ours
};

// The child's environment: ours at this moment, changed by the edits.
std::vector<std::string> child_environment(const std::vector<EnvEdit>& edits);

// Starts the child and waits for it without a time limit. Stdin is written and
// both outputs drained together, so no pipe can stall the run; a child that
// does not read its stdin is fine. Throws std::system_error when the child
// cannot be started or waited for; a non-zero exit is not an error.
CapturedOutput run_child(const ChildSpec& spec);

}  // namespace suite
