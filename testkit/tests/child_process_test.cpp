/*
 * Runs small probe programs as real child processes and checks what comes back: bytes captured,
 * exit status, time taken and the count of processes the child left behind. The usual path is to
 * build a command with probe(), adjust its fields, pass it to run_child and compare the returned
 * output; ChildProcess is used directly where a test needs two children at once, a refused start
 * or a destructor without a wait. A probe's first argument picks its behaviour, and several probes
 * print the names of processes they started so the test can check that those are gone.
 * Value-parameterised suites hold the tables of edge cases. Some tests change state of the whole
 * test process, such as its environment, a signal handler or its role as reaper of orphans, and
 * platform differences are handled by skips or separate expectations.
 */
#include "testkit/child_process.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <csignal>
#include <sstream>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path_text.hpp"
#include "platform/process_alive.hpp"
#include "probes.hpp"
#include "testkit/environment.hpp"
#include "testkit/files.hpp"
#include "testkit/interrupts.hpp"
#include "testkit/process_tree.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd.hpp"

#ifndef _WIN32
#include "platform/config.hpp"
#include "platform/attach_guard.hpp"
#include "platform/spawn.hpp"
#include <sys/wait.h>
#if VESK_HAVE_CHILD_SUBREAPER
#include <sys/prctl.h>
#endif
#endif

namespace {

using testkit::ChildCommand;
using testkit::run_child;
using namespace std::chrono_literals;

// Fills in only the program and its arguments. The other fields start empty, so a test sets just
// the one it is about, such as stdin_bytes or time_limit, before the run.
ChildCommand probe(std::vector<std::string> args) { return {child_probe_path(), std::move(args), {}, {}, {}, {}}; }

// A leftover the probe named is gone: on POSIX a name of platform::process_name,
// perhaps of a child's PID namespace, on Windows a pid.
bool named_leftover_gone(const std::string& name) {
#ifdef _WIN32
  // stoul stops at the first character that is not a digit and throws when there is no number at
  // all, so a probe that printed nothing fails the test here rather than passing as gone.
  return testkit::leftover_gone(static_cast<platform::process_id>(std::stoul(name)));
#else
  // The text is used whole, so a caller must pass one name without surrounding whitespace. Tests
  // whose probe prints several names split them with a stream first.
  return testkit::leftover_gone(std::string_view(name));
#endif
}

#ifdef _WIN32
constexpr const char* no_signals = "Windows has no signals";
constexpr const char* no_process_groups = "Windows has no process groups; the job object stands in for them";
#endif

TEST(RunChild, FloodOnBothStreamsBeforeReadingStdinDoesNotStall) {
  // The sizes are chosen to exceed what pipes buffer. A parent that wrote all of stdin first, or
  // drained one output stream before the other, would block on a child that is itself blocked
  // writing, and neither would move again.
  const std::size_t bytes = 4 * 1024 * 1024;
  auto spec = probe({"flood", std::to_string(bytes)});
  spec.stdin_bytes = std::string(1024 * 1024, 'i');
  auto output = run_child(spec);
  EXPECT_TRUE(output.status.success());
  // The trailer is 14 characters, so stdout must be 4194304 + 14 = 4194318 bytes. The number in it
  // is the child's own count of stdin, 1024 * 1024 = 1048576, which shows that the input arrived
  // in full after the flood.
  EXPECT_EQ(output.stdout_bytes.size(), bytes + std::string("\nstdin:1048576").size());
  EXPECT_EQ(output.stdout_bytes.substr(bytes), "\nstdin:1048576");
  EXPECT_EQ(output.stderr_bytes, std::string(bytes, 'e'));
}

// One row of the limit table. The last argument also tells the test which stream to look at:
// "stderr" selects stderr, and anything else, a byte count included, selects stdout.
struct OutputLimitCase {
  const char* description;
  std::vector<std::string> args;
  bool over_limit;
  bool endless;  // the child only stops when it is ended
};

void PrintTo(const OutputLimitCase& c, std::ostream* os) { *os << c.description; }

class OutputLimitTest : public testing::TestWithParam<OutputLimitCase> {};

// 1048576 bytes. It serves both as the limit given to the child and as the base of the byte counts
// in the table, so the rows stay at the limit and one past it if it changes.
constexpr std::size_t small_limit = 1 << 20;

TEST_P(OutputLimitTest, KeepsAtMostTheLimitOfEachStreamAndEndsAWriterPastIt) {
  const OutputLimitCase& c = GetParam();
  auto spec = probe(c.args);
  spec.output_limit = small_limit;
  const auto output = run_child(spec);
  EXPECT_EQ(output.output_over_limit, c.over_limit);
  EXPECT_FALSE(output.output_held_open);
  // For {"write-then-exit", "1048577"} the last argument is a number, so stdout is examined; only
  // {"endless", "stderr"} turns the checks to the other stream.
  const bool on_stderr = c.args.back() == "stderr";
  const std::string& kept = on_stderr ? output.stderr_bytes : output.stdout_bytes;
  const std::uint64_t read = on_stderr ? output.stderr_read : output.stdout_read;
  if (c.over_limit) {
    // What is kept stops exactly at the limit even though more was read. The letter differs by
    // probe mode: 'z' from the endless writer, 'w' from write-then-exit.
    EXPECT_EQ(kept, std::string(small_limit, c.endless ? 'z' : 'w'));
    // Only a lower bound: how far reading gets past the limit depends on how much arrives in one
    // read. The counter must include the bytes that were thrown away, or it could not exceed the
    // limit.
    EXPECT_GT(read, small_limit);
  } else {
    EXPECT_TRUE(output.status.success()) << output.status.describe();
    EXPECT_EQ(kept.size(), small_limit);
    EXPECT_EQ(read, small_limit);
  }
  // The one_byte_past row makes no claim about its status, since that child may finish by itself
  // before it can be ended. An endless writer has no such way out, so success there would be
  // wrong.
  if (c.endless) {
    EXPECT_FALSE(output.status.success()) << output.status.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputLimitTest,
    testing::Values(OutputLimitCase{"exactly_the_limit", {"write-then-exit", std::to_string(small_limit)}, false, false},
                    OutputLimitCase{"one_byte_past", {"write-then-exit", std::to_string(small_limit + 1)}, true, false},
                    OutputLimitCase{"endless_stdout", {"endless", "stdout"}, true, true},
                    OutputLimitCase{"endless_stderr", {"endless", "stderr"}, true, true}));

TEST(RunChild, ChildGetsNoDescriptorBesidesItsStdioEvenOneWeInherited) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows hands a child only the handles listed for it, its three pipe ends";
#else
  // Open across exec, as a CI runner's or a make jobserver's would reach us.
  const testkit::Pipe source = testkit::make_pipe();
  // F_DUPFD picks the lowest free descriptor from 100 up and leaves close-on-exec off on the copy.
  // It would therefore survive into the child unless the start closes it, and the high number
  // keeps it clear of the stdio descriptors.
  const testkit::UniqueFd held(::fcntl(source.read_end.get(), F_DUPFD, 100));
  ASSERT_TRUE(held);
  ChildCommand command;
  // This probe lists its open descriptors. Exactly "0 1 2" is expected, so a leaked pipe end of
  // run_child's own fails the test just as the held copy would.
  command.program = PLATFORM_PROBE_PATH;
  command.args = {"descriptors"};
  const auto output = run_child(command);
  EXPECT_TRUE(output.status.success()) << output.stderr_bytes;
  EXPECT_EQ(output.stdout_bytes, "0 1 2") << "the child got descriptor " << held.get() << " or another";
#endif
}

TEST(RunChild, ChildThatNeverReadsStdinCompletes) {
  auto spec = probe({"ignore-stdin"});
  spec.stdin_bytes = std::string(8 * 1024 * 1024, 'x');  // far more than a pipe holds
  auto output = run_child(spec);
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.stdout_bytes, "bye");
}

TEST(RunChild, NoStdinMeansEndOfInputAtOnce) {
  // stdin_bytes stays unset here. The echo runs until end of input, so a stdin left open, or
  // inherited from the test program, could keep the child waiting.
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
  // code is optional, and comparing it with 1 also fails when it is empty. A child that died
  // without an exit code cannot pass for one that exited with 1.
  EXPECT_EQ(output.status.code, 1);
  EXPECT_EQ(output.status.describe(), "exit status: 1");
}

TEST(RunChild, DeathBySignalHasNoExitCode) {
#ifdef _WIN32
  GTEST_SKIP() << no_signals;
#else
  auto output = run_child(probe({"kill-self"}));
  EXPECT_FALSE(output.status.success());
  EXPECT_FALSE(output.status.code.has_value());
  // code_or_minus_one folds the missing code into a plain int. An exit code of -1 would give the
  // same value, so code.has_value() is what tells the two apart.
  EXPECT_EQ(output.status.code_or_minus_one(), -1);
  EXPECT_EQ(output.status.describe(), "signal: 9 (SIGKILL)");
#endif
}

// Windows exit codes are 32 bits, an NTSTATUS among them: signed, and shown
// with its hex form when negative. The child passes it through unchanged.
TEST(RunChild, ExitCodeIsSigned32Bits) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX exit codes are 0 to 255";
#else
  const auto output = run_child(probe({"exit", "0xC0000005"}));
  // 0xC0000005 is 3221225477 unsigned; less 4294967296 that is -1073741819, the same 32 bits read
  // as signed.
  EXPECT_EQ(output.status.code, -1073741819);
  EXPECT_EQ(output.status.describe(), "exit status: -1073741819 (0xC0000005)");
#endif
}

// A crash ends the child at once with the exception's code, whatever would
// report it: no dialog, no debugger holding it or its output.
TEST(RunChild, ACrashEndsTheChildWithItsExceptionCode) {
#ifndef _WIN32
  GTEST_SKIP() << "a POSIX crash is a signal: DeathBySignalHasNoExitCode";
#else
  auto spec = probe({"crash"});
  // A backstop, so that a crash held up by something waiting for the user shows as timed_out
  // instead of hanging the suite. The 30 s check below is tighter and also catches a slow end that
  // stays within the limit.
  spec.time_limit = 60s;
  const auto started = std::chrono::steady_clock::now();
  const auto output = run_child(spec);
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.status.describe(), "exit status: -1073741819 (0xC0000005)");
  EXPECT_FALSE(output.output_held_open);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
#endif
}

// A status built by hand and its expected text. The initialiser gives the code first and the
// signal second, either of which may be absent.
struct DescribeCase {
  testkit::ExitStatus status;
  const char* shown;
};

class ExitStatusDescribeTest : public testing::TestWithParam<DescribeCase> {};

TEST_P(ExitStatusDescribeTest, ShowsTheCodeSignedAndInHexWhenNegative) {
  EXPECT_EQ(GetParam().status.describe(), GetParam().shown);
}

// No child runs for these rows, so negative codes are checked on every platform. -1 is all 32 bits
// set and shows as 0xFFFFFFFF, 255 stays plain because it is not negative, and a status with
// neither code nor signal still gets a text.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatusDescribeTest,
    testing::Values(DescribeCase{{0, std::nullopt}, "exit status: 0"},
                    DescribeCase{{255, std::nullopt}, "exit status: 255"},
                    DescribeCase{{-1073741819, std::nullopt}, "exit status: -1073741819 (0xC0000005)"},
                    DescribeCase{{-1, std::nullopt}, "exit status: -1 (0xFFFFFFFF)"},
                    DescribeCase{{std::nullopt, std::nullopt}, "unknown exit status"}));

TEST(RunChild, ChildStartsWithDefaultSigpipe) {
#ifdef _WIN32
  GTEST_SKIP() << no_signals;
#else
  // Ignored signals stay ignored across exec, so a test program that ignores SIGPIPE would pass
  // that on unless the start resets it. A child could then go on writing to a closed pipe instead
  // of ending.
  EXPECT_EQ(run_child(probe({"sigpipe-default"})).stdout_bytes, "default");
#endif
}

TEST(RunChild, RunsInTheGivenWorkingDirectory) {
  const testkit::TempDir dir("testkit-cwd");
  auto cwd_probe = probe({"cwd"});
  cwd_probe.working_dir = dir.path();
  const std::string shown = run_child(cwd_probe).stdout_bytes;
  std::error_code ec;
  // Compares the directories themselves, not their spelling: a temporary directory may be reached
  // through a symbolic link, and the child may then report the resolved path. With ec given, a
  // path that does not exist yields false instead of an exception.
  EXPECT_TRUE(std::filesystem::equivalent(shown, dir.path(), ec)) << shown << " is not " << dir.path();
}

// Arguments reach the child exactly, with nothing a shell or the Windows
// command line's quoting could change.
class ArgumentRoundTripTest : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ArgumentRoundTripTest, ReachTheChildExactly) {
  // The first argument selects the probe's mode and is not echoed back; the row's own arguments
  // follow it.
  std::vector<std::string> args{"args"};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  std::string expected;
  // Each argument is closed by a NUL, which no argument can contain, so the boundaries are
  // unambiguous. {"", "x", ""} must come back as NUL, x, NUL, NUL; a dropped empty argument would
  // shorten that.
  for (const auto& arg : GetParam()) expected += arg + '\0';
  EXPECT_EQ(run_child(probe(args)).stdout_bytes, expected);
}

// The rows aim at what command-line quoting gets wrong: spaces and tabs, empty arguments, quotes
// alone or in pairs, backslashes at the end or before a quote, and text outside ASCII.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentRoundTripTest,
    testing::Values(std::vector<std::string>{"plain", "with space", "tab\there"},
                    std::vector<std::string>{"", "x", ""},
                    std::vector<std::string>{"\"quoted\"", "a\"b", "\"", "\"\""},
                    std::vector<std::string>{"trailing\\", "C:\\dir with space\\", "back\\\"quote", "\\\\"},
                    std::vector<std::string>{"gr\u00fc\u00dfe", "\u65e5\u672c", "\U0001F600 \u00e9"}));

// An argument reaches the child whole, or the start is refused: never cut short.
TEST(RunChild, LongArgumentArrivesWholeOrIsRefused) {
  // Longer than the 32767 characters Windows allows for a whole command line, yet within what
  // POSIX systems commonly accept for one argument. Hence the two opposite expectations below.
  const std::string long_argument(40000, 'x');
#ifdef _WIN32
  try {
    run_child(probe({"args", long_argument}));
    ADD_FAILURE() << "Windows takes no command line this long";
  } catch (const std::system_error& e) {
    // Both the code and the text are checked, so that the failure is known to be about the length
    // and not some other refusal to start.
    EXPECT_EQ(e.code(), std::errc::argument_list_too_long) << e.what();
    EXPECT_TRUE(std::string_view(e.what()).find("command line is") != std::string_view::npos) << e.what();
  }
#else
  EXPECT_EQ(run_child(probe({"args", long_argument})).stdout_bytes, long_argument + '\0');
#endif
}

TEST(RunChild, MissingProgramThrows) {
  ChildCommand spec{"/nonexistent/vesk", {}, {}, {}, {}, {}};
  // A start that fails is reported by an exception in the caller, not as an exit status of a child
  // that never ran the program.
  EXPECT_THROW(run_child(spec), std::system_error);
}

// One row: edits applied in order on top of the inherited value, and what the probe prints. It
// prints "set:" plus the value or "unset", which keeps a variable set to empty apart from a
// removed one.
struct EnvCase {
  const char* description;
  testkit::EnvEdits edits;
  std::string expected;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.description; }

class ChildEnvironmentTest : public testing::TestWithParam<EnvCase> {};

TEST_P(ChildEnvironmentTest, LastEditWins) {
  testkit::ScopedEnv env;
  // Set in the test program itself, so the child has a value to inherit. Without it, "untouched"
  // and "removed" would look the same.
  env.set("SUITE_PROBE_VAR", "inherited");
  auto spec = probe({"env", "SUITE_PROBE_VAR"});
  spec.env_edits = GetParam().edits;
  auto output = run_child(spec);
  EXPECT_EQ(output.stdout_bytes, GetParam().expected) << GetParam().description;
}

// Windows names one variable regardless of case.
#ifdef _WIN32
constexpr bool NAMES_IGNORE_CASE = true;
#else
// Picks the expected result in the rows whose edit spells the name in another case. Here such an
// edit concerns a different variable and leaves the inherited one alone.
constexpr bool NAMES_IGNORE_CASE = false;
#endif

INSTANTIATE_TEST_SUITE_P(
    Table, ChildEnvironmentTest,
    testing::Values(EnvCase{"untouched passes through", {}, "set:inherited"},
                    EnvCase{"removed", {{"SUITE_PROBE_VAR", std::nullopt}}, "unset"},
                    EnvCase{"set", {{"SUITE_PROBE_VAR", "mine"}}, "set:mine"},
                    EnvCase{"removed then set", {{"SUITE_PROBE_VAR", std::nullopt}, {"SUITE_PROBE_VAR", "1"}}, "set:1"},
                    EnvCase{"set then removed", {{"SUITE_PROBE_VAR", "1"}, {"SUITE_PROBE_VAR", std::nullopt}}, "unset"},
                    EnvCase{"set to empty", {{"SUITE_PROBE_VAR", ""}}, "set:"},
                    EnvCase{"set to non-ASCII", {{"SUITE_PROBE_VAR", "gr\u00fc\u00dfe \u65e5\u672c"}},
                            "set:gr\u00fc\u00dfe \u65e5\u672c"},
                    EnvCase{"removed in another case", {{"suite_probe_var", std::nullopt}},
                            NAMES_IGNORE_CASE ? "unset" : "set:inherited"},
                    EnvCase{"set in another case", {{"Suite_Probe_Var", "mine"}},
                            NAMES_IGNORE_CASE ? "set:mine" : "set:inherited"}));

// What environment_with hands a child for an inherited variable spelled
// Suite_Env_Mixed: its entries of that name in any case.
struct SpellingCase {
  // One row with both expected lists: names_ignore_case applies where NAMES_IGNORE_CASE is true,
  // names_exact elsewhere. Entries are whole "name=value" strings in the order environment_with
  // returns them.
  const char* description;
  testkit::EnvEdits edits;
  std::vector<std::string> names_ignore_case;
  std::vector<std::string> names_exact;
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.description; }

class EnvironmentSpellingTest : public testing::TestWithParam<SpellingCase> {};

TEST_P(EnvironmentSpellingTest, LastEditWinsInItsSpelling) {
  testkit::ScopedEnv env;
  env.set("Suite_Env_Mixed", "inherited");
  std::vector<std::string> mixed;
  // Looks at the built list directly rather than through a child, because a child asking for one
  // name could not show a duplicate under another spelling.
  for (const std::string& entry : testkit::environment_with(GetParam().edits)) {
    std::string name = entry.substr(0, entry.find('='));
    // Only the copy used for matching is lowered; the entry is collected as it was spelled. The
    // unsigned char parameter matters because tolower is undefined for negative values, which
    // bytes outside ASCII can have as plain char.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "suite_env_mixed") mixed.push_back(entry);
  }
  // Comparing vectors checks order and count as well as content, so a second entry left over from
  // an earlier edit fails the test.
  EXPECT_EQ(mixed, NAMES_IGNORE_CASE ? GetParam().names_ignore_case : GetParam().names_exact);
}

// For "set twice in two cases", names without case leave one entry, the last edit's
// "SUITE_ENV_MIXED=2", in that edit's spelling. With exact names the three spellings are three
// variables, so the inherited entry stays first and both edits follow it.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvironmentSpellingTest,
    testing::Values(
        SpellingCase{"untouched", {}, {"Suite_Env_Mixed=inherited"}, {"Suite_Env_Mixed=inherited"}},
        SpellingCase{"set in another case",
                     {{"SUITE_ENV_MIXED", "mine"}},
                     {"SUITE_ENV_MIXED=mine"},
                     {"Suite_Env_Mixed=inherited", "SUITE_ENV_MIXED=mine"}},
        SpellingCase{"removed in another case", {{"SUITE_ENV_MIXED", std::nullopt}}, {}, {"Suite_Env_Mixed=inherited"}},
        SpellingCase{"set twice in two cases",
                     {{"suite_env_mixed", "1"}, {"SUITE_ENV_MIXED", "2"}},
                     {"SUITE_ENV_MIXED=2"},
                     {"Suite_Env_Mixed=inherited", "suite_env_mixed=1", "SUITE_ENV_MIXED=2"}},
        SpellingCase{"set then removed in another case",
                     {{"SUITE_ENV_MIXED", "1"}, {"suite_env_mixed", std::nullopt}},
                     {},
                     {"Suite_Env_Mixed=inherited", "SUITE_ENV_MIXED=1"}}));

// An edit that must be refused, and a piece of the message that must appear. Only a part is
// matched, so the rest of the wording may change freely.
struct RefusedEditCase {
  const char* description;
  testkit::EnvEdit edit;
  std::string says;
};

void PrintTo(const RefusedEditCase& c, std::ostream* os) { *os << c.description; }

class RefusedEditTest : public testing::TestWithParam<RefusedEditCase> {};

// Refused before the start, with the variable named, rather than cut short
// or split into another name by the system.
TEST_P(RefusedEditTest, NothingStarts) {
  auto spec = probe({"env", "SUITE_PROBE_VAR"});
  // A valid edit comes before the bad one, so the refusal must cover the whole start and not
  // merely skip the edit at fault.
  spec.env_edits = {{"SUITE_PROBE_VAR", "1"}, GetParam().edit};
  try {
    // The constructor itself must throw. Nothing is waited for, so an error raised only at wait()
    // would reach ADD_FAILURE.
    testkit::ChildProcess child(spec);
    ADD_FAILURE() << "started with " << GetParam().description;
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
    EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
  }
}

// Strings with a NUL are built with an explicit length, since a bare literal would end at the NUL
// and the row would test another name. The message shows the NUL escaped, as in "A\0B", so the
// offending name stays readable.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedEditTest,
    testing::Values(
        RefusedEditCase{"'=' in a name", {"A=B", "1"}, "cannot pass variable \"A=B\" to a child: the name is empty"},
        RefusedEditCase{"empty name", {"", "1"}, "cannot pass variable \"\" to a child"},
        RefusedEditCase{"NUL in a name", {std::string("A\0B", 3), "1"}, "cannot pass variable \"A\\0B\""},
        RefusedEditCase{"NUL in a value",
                        {"SUITE_ENV_NUL", std::string("a\0b", 3)},
                        "cannot pass variable \"SUITE_ENV_NUL\" to a child: the value holds a NUL"},
        RefusedEditCase{"NUL in a removal's name", {std::string("A\0", 2), std::nullopt}, "\"A\\0\""},
        RefusedEditCase{"a lone '='", {"=", "1"}, "cannot pass variable \"=\""}));

#ifdef _WIN32
// The per-drive folders cmd keeps ("=C:=C:\\...") reach the child, and an
// edit may name one.
TEST(ChildEnvironment, PerDriveEntriesPassThrough) {
  testkit::ScopedEnv env;
  env.set("=Q:", "Q:\\inherited");
  const auto inherited = testkit::environment_with({});
  EXPECT_EQ(std::count(inherited.begin(), inherited.end(), "=Q:=Q:\\inherited"), 1);
  // The edit names the drive entry in lower case and must replace the inherited upper-case one.
  // Counting both spellings shows that the new entry came in once and the old one went.
  const auto edited = testkit::environment_with({{"=q:", "Q:\\mine"}});
  EXPECT_EQ(std::count(edited.begin(), edited.end(), "=q:=Q:\\mine"), 1);
  EXPECT_EQ(std::count(edited.begin(), edited.end(), "=Q:=Q:\\inherited"), 0);
}
#endif

TEST(ChildProcess, RunsInAProcessGroupOfItsOwn) {
#ifdef _WIN32
  GTEST_SKIP() << no_process_groups;
#else
  const auto output = run_child(probe({"group"}));
  std::istringstream fields(output.stdout_bytes);
  pid_t pid = 0, group = 0;
  fields >> pid >> group;
  // A process that leads its group has a group id equal to its own pid. The second check compares
  // with the test program's group, which a signal sent to the child's group must not reach.
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, ::getpgrp());
#endif
}

TEST(ChildProcess, SignalToItsGroupMissesUs) {
#ifdef _WIN32
  GTEST_SKIP() << no_process_groups;
#else
  // Were the child in our group, this would end the test program.
  const auto output = run_child(probe({"signal-group"}));
  EXPECT_EQ(output.status.signal, SIGTERM);
#endif
}

#if VESK_HAVE_CHILD_SUBREAPER
TEST(ChildProcess, MakesUsTheReaperOfOrphans) {
  // The run comes first because starting a child is what makes this process the reaper; the prctl
  // below only reads the setting back.
  run_child(probe({"exit", "0"}));
  int reaper = 0;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &reaper, 0, 0, 0), 0);
  EXPECT_EQ(reaper, 1);
}
#endif

// What a child leaves running, and how many processes must be ended.
struct LeftoverCase {
  // Passed to the probe as the argument after "leave", so it selects the behaviour as well as
  // naming the case.
  const char* what;
  std::size_t processes;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.what; }

class LeftoverTest : public testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverTest, EndedAndReapedOnceTheChildHasExited) {
  // A process still in the child's group can be found by that group alone. The other kinds have
  // left it, and are found only if they are re-parented to this process once their own parent
  // exits.
  if (std::string_view(GetParam().what) != "in-group" && !testkit::become_subreaper()) {
    GTEST_SKIP() << "this system does not re-parent orphans to us: a daemon outside the child's group is not found";
  }
  const auto output = run_child(probe({"leave", GetParam().what}));
  EXPECT_TRUE(output.status.success());
  EXPECT_FALSE(output.output_held_open);
  EXPECT_EQ(output.left_running, GetParam().processes);
  std::istringstream pids(output.stdout_bytes);
  std::size_t seen = 0;
  // The probe prints one name per process it left. Counting them guards against a probe that
  // printed too few, since the loop alone would pass on empty output.
  for (std::string name; pids >> name; ++seen) {
    EXPECT_TRUE(named_leftover_gone(name)) << name << " still exists";  // ended, and reaped: no zombie either
  }
  EXPECT_EQ(seen, GetParam().processes) << output.stdout_bytes;
}

INSTANTIATE_TEST_SUITE_P(Table, LeftoverTest,
                         testing::Values(LeftoverCase{"in-group", 1},          // found by its process group
                                         LeftoverCase{"daemon", 1},            // setsid, double fork: the subreaper
                                         LeftoverCase{"daemon-tree", 2},       // and what the daemon started
                                         LeftoverCase{"stubborn-daemon", 1}),  // SIGTERM ignored: SIGKILL
                         [](const testing::TestParamInfo<LeftoverCase>& c) {
                           // Test names may hold only letters, digits and underscores, so
                           // "daemon-tree" becomes "daemon_tree".
                           std::string name = c.param.what;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Once a child has run, no process of our user can write our memory or our
// report (platform/attach_guard.hpp).
TEST(ChildProcess, InspectionIsDeniedOnceAChildHasRun) {
  run_child(probe({"exit", "0"}));
#if VESK_HAVE_PR_SET_DUMPABLE
  EXPECT_TRUE(platform::inspection_denied());
#else
  GTEST_SKIP() << "this build cannot tell whether inspection is denied";
#endif
}

TEST(ChildProcess, NothingLeftCountsNothing) { EXPECT_EQ(run_child(probe({"exit", "0"})).left_running, 0u); }

#ifndef _WIN32
// A grandchild that forks, lets its parent exit and calls setsid, every
// millisecond or every 50 µs: faster than a scan of the process table. Every
// run must end it.
class HopperTest : public testing::TestWithParam<const char*> {};

TEST_P(HopperTest, EndsAGrandchildThatHopsProcessIdsWithSetsid) {
  // Either containment or re-parenting is enough to find a process that has left the child's
  // group. With neither, the hopper could not be ended and would outlive the test.
  if (!testkit::children_contained() && !testkit::become_subreaper()) {
    GTEST_SKIP() << "neither a cgroup nor a subreaper here: a process outside the child's group is not found";
  }
  if (!testkit::children_contained() && std::string_view(GetParam()) == "50") {
    GTEST_SKIP() << "neither a cgroup nor a PID namespace here: the subreaper's scans do not always outrun a hopper "
                    "this fast";
  }
  const testkit::TempDir dir("testkit-hop");
  // Whether a scan catches the hopper between two hops is a matter of timing, so one pass proves
  // little. Each run has a log of its own, so names from an earlier run cannot be mistaken for new
  // ones.
  for (int run = 1; run <= 6; ++run) {
    const auto log = dir.path() / ("hops-" + std::to_string(run));
    const auto output = run_child(probe({"hop", log.string(), GetParam()}));
    EXPECT_GE(output.left_running, 1u) << "run " << run;
    const std::string before = testkit::read_file(log);
    // Ample time for a survivor to show itself: at one hop per 1000 µs about 100 hops fit in this
    // pause, and at 50 µs about 2000. An unchanged log therefore means that nothing is hopping any
    // more.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(testkit::read_file(log), before) << "run " << run << ": the hopper still runs";
    std::istringstream pids(before);
    std::string last;
    // Each hop runs under a new process id, so earlier names are expected to be gone anyway. Only
    // the last one tells whether the hopper itself was ended.
    for (std::string name; pids >> name;) last = name;
    ASSERT_FALSE(last.empty()) << "run " << run;
    EXPECT_TRUE(named_leftover_gone(last)) << "run " << run << ": " << last;
  }
}

// The value is the hop interval in microseconds, handed to the probe as text and also used in the
// test name, as in "every_50_us".
INSTANTIATE_TEST_SUITE_P(Table, HopperTest, testing::Values("1000", "50"),
                         [](const testing::TestParamInfo<const char*>& c) { return std::string("every_") + c.param + "_us"; });

#endif

// At the exit, what the child left is stopped while the caller looks: a
// hopper's log holds still during the look, however long it takes.
TEST(ChildProcess, WhatTheChildLeftHoldsStillWhileItsExitIsLookedAt) {
#ifndef _WIN32
  if (!testkit::children_contained() && !testkit::become_subreaper()) {
    GTEST_SKIP() << "neither a cgroup nor a subreaper here: a process outside the child's group is not found";
  }
#endif
  const testkit::TempDir dir("testkit-look");
  const auto log = dir.path() / "hops";
  ChildCommand command = probe({"hop", log.string()});
  std::string at_exit, a_moment_later;
  int looks = 0;
  // Runs inside run_child and captures by reference, so the strings and the counter must outlive
  // that call. looks shows that it ran exactly once.
  command.at_exit = [&] {
    ++looks;
    at_exit = testkit::read_file(log);
    std::this_thread::sleep_for(100ms);
    a_moment_later = testkit::read_file(log);
  };
  const auto output = run_child(command);
  EXPECT_EQ(looks, 1);
  EXPECT_GE(output.left_running, 1u);
  // Without this, a hopper that never wrote anything would pass, as two empty reads are equal.
  EXPECT_FALSE(at_exit.empty());
  EXPECT_EQ(a_moment_later, at_exit) << "the hopper ran on while the exit was looked at";
}

#ifndef _WIN32

// Ends the process the test started itself, in our own process group, and reaps it.
struct OwnProcess {
  pid_t pid = 0;
  OwnProcess() {
    // The attributes keep their defaults, so no new process group is asked for and the process
    // stays in the test program's own, where a sweep that looked too widely would find it.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    const std::string program = child_probe_path().string();
    std::vector<std::string> texts{program, "sleep", "30"};
    std::vector<char*> argv;
    // argv points into the strings of texts, so texts must not grow or change after this loop. The
    // null pointer added next ends the list, as exec requires.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const int rc = platform::spawn(pid, program.c_str(), attr, {0, 1, 2}, nullptr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    // The error number is the return value, not errno. The attributes are destroyed before this
    // throw because a constructor that throws does not get its destructor run.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
  }
  ~OwnProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Asks without waiting and without reaping. WNOHANG returns 0 with si_pid still 0 while the
  // process runs; WNOWAIT leaves an ended one for the destructor's waitpid. If something else had
  // already reaped it, waitid fails and the answer is false as well.
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
};

TEST(ChildProcess, ASweepSparesWhatTheProgramStartedItself) {
  // Started before the child, so it is already one of our children when the sweep looks for
  // leftovers to end.
  const OwnProcess own;
  const auto output = run_child(probe({"leave", "daemon"}));
  // Where neither re-parenting nor containment works, the daemon cannot be found and 0 is right.
  // The point of the test, that our own process survives, holds in both cases.
  EXPECT_EQ(output.left_running, testkit::become_subreaper() || testkit::children_contained() ? 1u : 0u);
  EXPECT_TRUE(own.running()) << "the sweep ended " << own.pid << ", which the program started itself";
}

// Two children side by side: the daemon one leaves is credited to it, not to
// the other, whichever ends first.
TEST(ChildProcess, ALeftoverIsCreditedToTheChildItCameFrom) {
  if (!testkit::children_contained()) {
    GTEST_SKIP() << "neither a cgroup nor a PID namespace here: an orphan re-parented to us cannot be told apart once "
                    "two children run";
  }
  // Sleeps for two seconds so that it is normally still running when the other child exits and its
  // daemon is swept. Its own count is taken only afterwards, by wait().
  testkit::ChildProcess beside(probe({"sleep", "2"}));
  const auto leaving = run_child(probe({"leave", "daemon"}));
  const auto beside_output = beside.wait();
  EXPECT_EQ(leaving.left_running, 1u);
  EXPECT_EQ(beside_output.left_running, 0u);
  std::istringstream pids(leaving.stdout_bytes);
  std::string daemon;
  pids >> daemon;
  EXPECT_TRUE(named_leftover_gone(daemon)) << daemon;
}
#endif

class InterruptTest : public testing::TestWithParam<int> {};

// The probe runs a sleeping child and then receives the signal: the child is
// ended by the probe (nothing is left for us), the probe's own clean-up runs,
// and the probe dies of that very signal.
TEST_P(InterruptTest, EndsTheChildrenCleansUpAndDiesOfTheSameSignal) {
  const int signal = GetParam();
#ifdef _WIN32
  // The probe has a console of its own, as every child does, and sends it Ctrl+C.
  if (signal != SIGINT) GTEST_SKIP() << "a program can send its console Ctrl+C, not the console's closing";
  const auto output =
      run_child({interrupt_probe_path(), {platform::path_text(child_probe_path()), std::to_string(signal)}, {}, {}, {}, {}});
  // 0xC000013A is 3221225786 unsigned; less 4294967296 that is -1073741510, the code of a process
  // ended by Ctrl+C.
  EXPECT_EQ(output.status.describe(), "exit status: -1073741510 (0xC000013A)");
#else
  const auto output = run_child({INTERRUPT_PROBE_PATH, {CHILD_PROBE_PATH, std::to_string(signal)}, {}, {}, {}, {}});
  EXPECT_EQ(output.status.signal, signal) << output.status.describe();
#endif
  // The probe must have ended its own child before dying. A sweep on our side would also remove
  // that child, but it would then be counted here.
  EXPECT_EQ(output.left_running, 0u);
  const auto at = output.stdout_bytes.find("child ");
  ASSERT_NE(at, std::string::npos) << output.stdout_bytes;
  // "child " is six characters long, so the text from at + 6 begins with the name, and the stream
  // extraction stops at the whitespace after it.
  std::istringstream child(output.stdout_bytes.substr(at + 6));
  std::string name;
  child >> name;
  EXPECT_TRUE(named_leftover_gone(name)) << "the child must be gone: " << name;
  EXPECT_NE(output.stdout_bytes.find("before dying of " + testkit::signal_name(signal)), std::string::npos)
      << output.stdout_bytes;
}

#ifdef _WIN32
const auto interrupting_signals = testing::Values(SIGINT, SIGTERM);
#else
// Built by a function because SIGRTMIN and SIGRTMAX need not be compile-time constants; in glibc
// they are calls. The two ends stand for the range of real-time signals.
std::vector<int> every_ending_signal() {
  std::vector<int> signals(testkit::ENDING_SIGNALS.begin(), testkit::ENDING_SIGNALS.end());
#ifdef SIGRTMIN
  signals.push_back(SIGRTMIN);
  signals.push_back(SIGRTMAX);
#endif
  return signals;
}
const auto interrupting_signals = testing::ValuesIn(every_ending_signal());
#endif
INSTANTIATE_TEST_SUITE_P(Table, InterruptTest, interrupting_signals, [](const testing::TestParamInfo<int>& c) {
  std::string name = testkit::signal_name(c.param);
  // Characters a test name may not hold become underscores. The cast is needed because isalnum is
  // undefined for negative values.
  std::replace_if(name.begin(), name.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) == 0; }, '_');
  return name;
});

// A grandchild that keeps the pipes open must not hold the run past the grace.
TEST(RunChild, GraceEndsReadingWhenAGrandchildHoldsThePipes) {
  const auto started = std::chrono::steady_clock::now();
  auto output = run_child(probe({"leave-holder", "60"}));
  const auto took = std::chrono::steady_clock::now() - started;
  // The probe's whole stdout is the holder's name, written before reading was given up, so this
  // also shows that early output is kept.
  EXPECT_TRUE(named_leftover_gone(output.stdout_bytes)) << "the holder must be ended after the grace";
  EXPECT_EQ(output.left_running, 1u);
  EXPECT_TRUE(output.output_held_open);
  // The status is the direct child's own, unaffected by the grandchild that had to be ended
  // afterwards.
  EXPECT_EQ(output.status.code, 3);
  EXPECT_EQ(output.stderr_bytes, "parent done");  // written before the exit, kept
  // The lower bound shows that the full grace was granted before reading stopped; a run that ended
  // sooner would have cut off a slow but honest writer.
  EXPECT_GE(took, testkit::OUTPUT_GRACE);
  EXPECT_LT(took, 50s);  // far below the holder's minute: reading did stop
}

// The console host of a child's own console is not counted as its leftover;
// a leftover merely named conhost.exe is.
TEST(RunChild, ALeftoverNamedAsTheConsoleHostIsCounted) {
#ifndef _WIN32
  GTEST_SKIP() << "only Windows puts the host of a child's console in its job";
#else
  const testkit::TempDir dir("fake-console-host");
  const std::filesystem::path fake = dir.path() / "conhost.exe";
  // A copy of the probe under the console host's file name. The daemon it leaves carries that name
  // too, so a check by name alone would miss it and count 0.
  std::filesystem::copy_file(child_probe_path(), fake);
  const auto output = run_child(ChildCommand{fake, {"leave", "daemon"}, {}, {}, {}, {}});
  EXPECT_EQ(output.left_running, 1u);
  EXPECT_TRUE(testkit::leftover_gone(static_cast<platform::process_id>(std::stoul(output.stdout_bytes))))
      << output.stdout_bytes;
#endif
}

// A pipe held from outside the child's job, where no sweep reaches, is given
// up: the readers' blocking reads are cancelled, and what came before is kept.
TEST(RunChild, OutputHeldFromOutsideTheJobIsGivenUp) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX reads wait on the pipes with a deadline; only Windows' block and need cancelling";
#else
  // Started directly, in no job of ours.
  std::wstring line = L"\"" + child_probe_path().wstring() + L"\" sleep 60";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION holder{};
  // The command line is passed as a writable buffer because CreateProcessW may modify it. FALSE
  // means that the holder inherits no handles, so the pipe can reach it only through the probe
  // started next.
  ASSERT_TRUE(::CreateProcessW(child_probe_path().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &holder))
      << ::GetLastError();
  const auto started = std::chrono::steady_clock::now();
  const auto output = run_child(probe({"hand-output", std::to_string(holder.dwProcessId)}));
  const auto took = std::chrono::steady_clock::now() - started;
  ::TerminateProcess(holder.hProcess, 1);
  ::CloseHandle(holder.hThread);
  ::CloseHandle(holder.hProcess);
  EXPECT_TRUE(output.output_held_open);
  EXPECT_EQ(output.stdout_bytes, "handed");
  // The holder is outside the child's job, so it is neither ended nor counted; the test terminates
  // it itself.
  EXPECT_EQ(output.left_running, 0u);
  EXPECT_LT(took, 50s);
#endif
}

#ifndef _WIN32
// A signal to the reader leaves errno at EINTR; the end of the output that
// follows is still an end, not an interrupted read to retry until the grace.
TEST(RunChild, EndOfOutputAfterAnInterruptedWaitIsAnEnd) {
  // Zero-initialised, so SA_RESTART is not set and a wait in progress can return EINTR when the
  // signal arrives. The old action is kept in before and put back after the run.
  struct sigaction caught {}, before {};
  // Does nothing, but must exist: the default action of SIGUSR2 would end the test program, and an
  // ignored signal would not interrupt the wait.
  caught.sa_handler = [](int) {};
  sigemptyset(&caught.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &caught, &before), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto output = run_child(probe({"signal-parent"}));
  const auto took = std::chrono::steady_clock::now() - started;
  ::sigaction(SIGUSR2, &before, nullptr);
  EXPECT_TRUE(output.status.success());
  EXPECT_FALSE(output.output_held_open);
  // A reader that took the end for an interruption would keep trying until the grace ran out, so
  // finishing sooner is the proof that it did not.
  EXPECT_LT(took, testkit::OUTPUT_GRACE);
}

// One SIGTERM, then the kill after the grace: a leftover is not asked again and again.
TEST(RunChild, ALeftoverGetsOneSigtermBeforeTheKill) {
  const testkit::TempDir dir("term-counter");
  const auto notes = dir.path() / "terms";
  const auto output = run_child(probe({"term-counter", notes.string()}));
  EXPECT_EQ(output.left_running, 1u);
  EXPECT_TRUE(named_leftover_gone(output.stdout_bytes)) << output.stdout_bytes;
  // The probe notes each SIGTERM it receives. A second request before the kill would add another
  // line, and no request at all would leave none.
  EXPECT_EQ(testkit::read_file(notes), "T\n");
}
#endif

TEST(RunChild, OutputWrittenJustBeforeExitIsCapturedInFull) {
  // 16 MiB, more than a pipe would normally hold, so the tail is still in transit when the child
  // exits. Reading must go on to the end of the output rather than stop when the exit is seen.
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
#ifdef _WIN32
  EXPECT_EQ(output.status.code, 1);  // ended with its job
#else
  EXPECT_EQ(output.status.signal, SIGKILL);
#endif
}

TEST(ChildProcess, StdinThatFitsThePipeIsWrittenAtStart) {
  // Started side by side, neither waits for the other to be waited for.
  auto first = probe({"echo-stdin"});
  first.stdin_bytes = "one";
  auto second = probe({"echo-stdin"});
  second.stdin_bytes = "two";
  // Both are running before either wait, and the second is waited for first. If input were written
  // only in wait(), b could still finish, but each start would then depend on its turn.
  testkit::ChildProcess a(first), b(second);
  EXPECT_EQ(b.wait().stdout_bytes, "two");
  EXPECT_EQ(a.wait().stdout_bytes, "one");
}

TEST(ChildProcess, DestructorReapsAChildNotWaitedFor) {
  // Declared outside the block because the child object is gone by the time the pid is checked.
  platform::process_id pid = 0;
  {
    // Would sleep for a minute. Leaving the block must end and reap it, since a zombie would still
    // hold the pid.
    testkit::ChildProcess child(probe({"sleep", "60"}));
    pid = child.pid();
  }
  EXPECT_FALSE(platform::process_alive(pid));  // reaped: no such process
}

}  // namespace
