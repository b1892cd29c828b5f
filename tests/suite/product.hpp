#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "testkit/child_process.hpp"

// How the suite starts vesk: where the executable is, the two command shapes,
// and a run with captured output.
namespace suite {

using testkit::CapturedOutput;

// The executable named vesk beside our own. Throws std::runtime_error
// "vesk binary must be built: <path tried>: <error>" when there is none.
std::filesystem::path locate_vesk();

// run-against names here the program the vesk beside the suite starts, as
// the user gave it, for reproducers to name; nothing else reads it.
inline constexpr std::string_view GIVEN_VESK_VARIABLE = "VESK_RUN_AGAINST";
// Reads that variable once and removes it from our environment, so that no
// vesk inherits it. Call in main before any other thread starts.
void take_given_vesk();
// What take_given_vesk read, or nothing when the suite runs without run-against.
const std::optional<std::filesystem::path>& given_vesk();

class VeskCommand {
 public:
  // `failure_context` heads the error when the child cannot be run.
  VeskCommand(std::string failure_context, std::vector<std::string> args);

  // Edits follow the command's own; for each variable the last edit wins.
  VeskCommand& env(std::string name, std::string value);
  VeskCommand& env_remove(std::string name);
  // Supplying input again replaces the earlier input.
  VeskCommand& stdin_bytes(std::string bytes);

  // Runs to completion. A non-zero exit is not an error; a child that cannot
  // be started or waited for throws "<failure context>: <error>". `at_exit`
  // as testkit::ChildCommand has it.
  CapturedOutput output(std::function<void()> at_exit = {}) const;

  // What will be run: program, arguments, environment edits and stdin.
  const testkit::ChildCommand& child_command() const noexcept { return command_; }

 private:
  std::string failure_context_;
  testkit::ChildCommand command_;
};

// vesk hook-idle with home, plugin root, HOME and USERPROFILE at `home`, the
// version override, the trampoline guard set, and the echo-commune and
// session variables removed. Stdin is left for the scenario to supply.
VeskCommand hook_idle_command(const std::filesystem::path& home, std::string_view version);

// vesk version-remind [VERSION] with KOV_HOME, HOME and USERPROFILE at `root`
// and the trampoline guard set; everything else passes through from our
// environment. No stdin is supplied.
VeskCommand version_remind_command(const std::filesystem::path& root,
                                   std::optional<std::string_view> version);

}  // namespace suite
