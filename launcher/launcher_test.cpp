// vesk-launcher.exe against a program that prints what it got: the same
// arguments, standard input and environment, save the variable naming the
// program, and its exit code back.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/own_executable.hpp"
#include "platform/path_text.hpp"
#include "testkit/child_process.hpp"

namespace {

namespace fs = std::filesystem;

fs::path beside_us(const fs::path& relative) {
  std::error_code ec;
  return platform::own_executable(ec).parent_path() / relative;
}

// As the printing program writes a text: two lower-case hex digits a byte.
std::string hex(std::string_view text) {
  std::string out;
  for (const char c : text) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    out += pair;
  }
  return out;
}

testkit::CapturedOutput launch(std::vector<std::string> args, testkit::EnvEdits edits) {
  edits.push_back({"KOV_HOME", std::nullopt});  // no files for the printer to list
  return testkit::run_child(
      {beside_us("vesk-launcher.exe"), std::move(args), std::move(edits), std::string("the hook's input"), std::nullopt,
       std::nullopt});
}

TEST(Launcher, StartsTheNamedProgramAsItWasStartedAndReturnsItsExitCode) {
  const std::string printer = platform::path_text(beside_us(fs::path("cmd_stand_ins") / "repro_echo.exe"));
  const auto output = launch({"hook-idle", "a b", "c\"d\\", "", "caf\xc3\xa9"},
                             {{"VESK_LAUNCHER_TARGET", printer},
                              {"REPRO_ECHO_VARS", "VESK_LAUNCHER_TARGET,LAUNCHED_KEEPS"},
                              {"LAUNCHED_KEEPS", "kept"}});
  EXPECT_EQ(output.status.code, 3) << output.status.describe() << "\n" << output.stderr_bytes;
  std::string expected;
  for (std::string_view arg : {"hook-idle", "a b", "c\"d\\", "", "caf\xc3\xa9"}) expected += "arg " + hex(arg) + "\n";
  expected += "env VESK_LAUNCHER_TARGET unset\nenv LAUNCHED_KEEPS " + hex("kept") + "\nstdin " + hex("the hook's input") + "\n";
  const auto after_parent = output.stdout_bytes.find('\n');
  ASSERT_NE(after_parent, std::string::npos) << output.stdout_bytes;
  EXPECT_EQ(output.stdout_bytes.substr(after_parent + 1), expected);
}

TEST(Launcher, WithoutATargetSaysSoAndRunsNothing) {
  const auto output = launch({"hook-idle"}, {{"VESK_LAUNCHER_TARGET", std::nullopt}});
  EXPECT_EQ(output.status.code, 127);
  EXPECT_NE(output.stderr_bytes.find("vesk-launcher: VESK_LAUNCHER_TARGET names no program"), std::string::npos)
      << output.stderr_bytes;
  EXPECT_EQ(output.stdout_bytes, "");
}

}  // namespace
