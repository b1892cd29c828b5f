#include "testkit/child_process.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testkit/environment.hpp"

namespace {

using testkit::ChildCommand;
using testkit::run_child;
using namespace std::chrono_literals;

ChildCommand probe(std::vector<std::string> args) { return {CHILD_PROBE_PATH, std::move(args), {}, {}, {}, {}}; }

TEST(RunChild, FloodOnBothStreamsBeforeReadingStdinDoesNotStall) {
  const std::size_t bytes = 4 * 1024 * 1024;
  auto spec = probe({"flood", std::to_string(bytes)});
  spec.stdin_bytes = std::string(1024 * 1024, 'i');
  auto output = run_child(spec);
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.stdout_bytes.size(), bytes + std::string("\nstdin:1048576").size());
  EXPECT_EQ(output.stdout_bytes.substr(bytes), "\nstdin:1048576");
  EXPECT_EQ(output.stderr_bytes, std::string(bytes, 'e'));
}

TEST(RunChild, ChildThatNeverReadsStdinCompletes) {
  auto spec = probe({"ignore-stdin"});
  spec.stdin_bytes = std::string(8 * 1024 * 1024, 'x');  // far more than a pipe holds
  auto output = run_child(spec);
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.stdout_bytes, "bye");
}

TEST(RunChild, NoStdinMeansEndOfInputAtOnce) {
  auto output = run_child(probe({"echo-stdin"}));
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.stdout_bytes, "");
}

TEST(RunChild, StdinIsDeliveredExactly) {
  auto spec = probe({"echo-stdin"});
  spec.stdin_bytes = R"({"session_id":"test-session"})";
  EXPECT_EQ(run_child(spec).stdout_bytes, *spec.stdin_bytes);
}

TEST(RunChild, ExitCodeOneIsNotSuccess) {
  auto output = run_child(probe({"exit", "1"}));
  EXPECT_FALSE(output.status.success());
  EXPECT_EQ(output.status.code, 1);
  EXPECT_EQ(output.status.describe(), "exit status: 1");
}

TEST(RunChild, DeathBySignalHasNoExitCode) {
  auto output = run_child(probe({"kill-self"}));
  EXPECT_FALSE(output.status.success());
  EXPECT_FALSE(output.status.code.has_value());
  EXPECT_EQ(output.status.code_or_minus_one(), -1);
  EXPECT_EQ(output.status.describe(), "signal: 9 (SIGKILL)");
}

TEST(RunChild, ChildStartsWithDefaultSigpipe) {
  EXPECT_EQ(run_child(probe({"sigpipe-default"})).stdout_bytes, "default");
}

TEST(RunChild, RunsInTheGivenWorkingDirectory) {
  auto cwd_probe = probe({"cwd"});
  cwd_probe.working_dir = "/";
  EXPECT_EQ(run_child(cwd_probe).stdout_bytes, "/");
}

TEST(RunChild, MissingProgramThrows) {
  ChildCommand spec{"/nonexistent/vesk", {}, {}, {}, {}, {}};
  EXPECT_THROW(run_child(spec), std::system_error);
}

struct EnvCase {
  const char* description;
  testkit::EnvEdits edits;
  std::string expected;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.description; }

class ChildEnvironmentTest : public testing::TestWithParam<EnvCase> {};

TEST_P(ChildEnvironmentTest, LastEditWins) {
  testkit::ScopedEnv env;
  env.set("SUITE_PROBE_VAR", "inherited");
  auto spec = probe({"env", "SUITE_PROBE_VAR"});
  spec.env_edits = GetParam().edits;
  auto output = run_child(spec);
  EXPECT_EQ(output.stdout_bytes, GetParam().expected) << GetParam().description;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildEnvironmentTest,
    testing::Values(EnvCase{"untouched passes through", {}, "set:inherited"},
                    EnvCase{"removed", {{"SUITE_PROBE_VAR", std::nullopt}}, "unset"},
                    EnvCase{"set", {{"SUITE_PROBE_VAR", "mine"}}, "set:mine"},
                    EnvCase{"removed then set", {{"SUITE_PROBE_VAR", std::nullopt}, {"SUITE_PROBE_VAR", "1"}}, "set:1"},
                    EnvCase{"set then removed", {{"SUITE_PROBE_VAR", "1"}, {"SUITE_PROBE_VAR", std::nullopt}}, "unset"},
                    EnvCase{"set to empty", {{"SUITE_PROBE_VAR", ""}}, "set:"}));

// A grandchild that keeps the pipes open must not hold the run past the grace.
TEST(RunChild, GraceEndsReadingWhenAGrandchildHoldsThePipes) {
  const auto started = std::chrono::steady_clock::now();
  auto output = run_child(probe({"leave-holder", "60"}));
  const auto took = std::chrono::steady_clock::now() - started;
  const pid_t holder = static_cast<pid_t>(std::stol(output.stdout_bytes));
  ::kill(holder, SIGKILL);
  EXPECT_TRUE(output.output_held_open);
  EXPECT_EQ(output.status.code, 3);
  EXPECT_EQ(output.stderr_bytes, "parent done");  // written before the exit, kept
  EXPECT_GE(took, testkit::OUTPUT_GRACE);
  EXPECT_LT(took, 50s);  // far below the holder's minute: reading did stop
}

TEST(RunChild, OutputWrittenJustBeforeExitIsCapturedInFull) {
  const std::size_t bytes = 16 * 1024 * 1024;
  auto output = run_child(probe({"write-then-exit", std::to_string(bytes)}));
  EXPECT_TRUE(output.status.success());
  EXPECT_FALSE(output.output_held_open);
  EXPECT_EQ(output.stdout_bytes.size(), bytes);
}

TEST(RunChild, TimeLimitKillsTheChild) {
  auto spec = probe({"sleep", "60"});
  spec.time_limit = 200ms;
  auto output = run_child(spec);
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.status.signal, SIGKILL);
}

TEST(ChildProcess, StdinThatFitsThePipeIsWrittenAtStart) {
  // Started side by side, neither waits for the other to be waited for.
  auto first = probe({"echo-stdin"});
  first.stdin_bytes = "one";
  auto second = probe({"echo-stdin"});
  second.stdin_bytes = "two";
  testkit::ChildProcess a(first), b(second);
  EXPECT_EQ(b.wait().stdout_bytes, "two");
  EXPECT_EQ(a.wait().stdout_bytes, "one");
}

TEST(ChildProcess, DestructorReapsAChildNotWaitedFor) {
  pid_t pid = -1;
  {
    testkit::ChildProcess child(probe({"sleep", "60"}));
    pid = child.pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

}  // namespace
