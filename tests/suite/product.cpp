/*
 * Finds the vesk binary beside the suite's own executable and builds the commands that run it. A
 * command is put together by chained calls that collect arguments, environment edits and stdin,
 * and nothing starts until output is called. The two ready-made commands differ in how vesk learns
 * the version: one passes it through the hook environment, the other as an argument. A path given
 * from outside is kept separately for the life of the process.
 */
#include "suite/product.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "fixtures/home.hpp"
#include "platform/own_executable.hpp"
#include "platform/path_text.hpp"
#include "suite/text.hpp"
#include "testkit/environment.hpp"

namespace suite {
namespace {

std::filesystem::path own_executable_dir() {
  std::error_code ec;
  auto self = platform::own_executable(ec);
  if (ec) {
    throw std::system_error(ec, fmt::format("cannot find the suite's own executable via {}",
                                            platform::own_executable_source()));
  }
  return self.parent_path();
}

std::optional<std::filesystem::path> given_vesk_path;

}  // namespace

// Throws when the file cannot be run, so a missing build shows up as such and not as a failed
// child start.
std::filesystem::path locate_vesk() {
  const auto path = own_executable_dir() / ("vesk" + std::string(platform::executable_suffix));
  if (const std::error_code problem = platform::executable_problem(path)) {
    throw std::runtime_error(fmt::format("vesk binary must be built: {}: {}", path_text(path), problem.message()));
  }
  return path;
}

// An empty value counts as not given. The variable is removed in either case, so children started
// later do not inherit it; a second call then finds nothing and leaves the stored path alone.
void take_given_vesk() {
  const std::string name(GIVEN_VESK_VARIABLE);
  const auto given = testkit::get_env(name);
  if (given && !given->empty()) given_vesk_path = platform::path_from_text(*given);
  testkit::set_env(name, std::nullopt);
}

const std::optional<std::filesystem::path>& given_vesk() { return given_vesk_path; }

// The binary is located here, so a missing one throws at construction, before output can add the
// failure context.
VeskCommand::VeskCommand(std::string failure_context, std::vector<std::string> args)
    : failure_context_(std::move(failure_context)), command_{locate_vesk(), std::move(args), {}, {}, {}, {}} {}

VeskCommand& VeskCommand::env(std::string name, std::string value) {
  command_.env_edits.push_back({std::move(name), std::move(value)});
  return *this;
}

VeskCommand& VeskCommand::env_remove(std::string name) {
  command_.env_edits.push_back({std::move(name), std::nullopt});
  return *this;
}

VeskCommand& VeskCommand::stdin_bytes(std::string bytes) {
  command_.stdin_bytes = std::move(bytes);
  return *this;
}

CapturedOutput VeskCommand::output(std::function<void()> at_exit) const {
  try {
    // Works on a copy, so the same command can be run again and at_exit belongs to this run alone.
    testkit::ChildCommand command = command_;
    command.at_exit = std::move(at_exit);
    return testkit::run_child(command);
  } catch (const std::exception& e) {
    // The original exception type is lost here; callers get its text behind the context, as in
    // "vesk hook-idle subprocess: ...".
    throw std::runtime_error(fmt::format("{}: {}", failure_context_, e.what()));
  }
}

VeskCommand hook_idle_command(const std::filesystem::path& home, std::string_view version) {
  VeskCommand command("vesk hook-idle subprocess", {"hook-idle"});
  for (auto& [name, value] : fixtures::hook_env(home, version)) {
    // An entry without a value means the variable must be absent in the child, which is not the
    // same as being set to an empty string.
    if (value) {
      command.env(std::move(name), std::move(*value));
    } else {
      command.env_remove(std::move(name));
    }
  }
  return command;
}

VeskCommand version_remind_command(const std::filesystem::path& root, std::optional<std::string_view> version) {
  std::vector<std::string> args{"version-remind"};
  if (version) args.emplace_back(*version);
  const std::string dir = platform::path_text(root);
  VeskCommand command("vesk version-remind subprocess", std::move(args));
  // The three home variables name the same root, so a lookup through any of them lands in the
  // sandbox.
  command.env("KOV_HOME", dir).env("HOME", dir).env("USERPROFILE", dir).env("KOV_TRAMPOLINE_GUARD", "1");
  return command;
}

}  // namespace suite
