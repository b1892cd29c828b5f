/*
 * Checks the scripts that repeat a vesk run outside the suite, in a form for /bin/sh and one for
 * cmd.exe. The sh form is judged by its effect: the fixture runs the script in a temporary folder
 * and cuts its output into what the program printed and the script's own closing lines. The cmd
 * form is judged mostly by its text, which needs no Windows, and there one test also runs it. Two
 * replacements recur throughout: the sandbox's path becomes the script's new folder, and the
 * marked places in seeded files receive the process id of the shell that runs the script.
 */
#include "suite/reproducer.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/own_executable.hpp"
#include "platform/wide_text.hpp"
#endif

#include "platform/path_text.hpp"
#include "suite/files.hpp"
#include "suite/text.hpp"
#include "testkit/child_process.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Gives the 256 byte values in order, beginning with NUL, so the result has to be handled by its
// length. The counter is an int because an 8-bit one would wrap to 0 and the loop would not end.
std::string every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// What running a script with sh gave: the shell's pid, what the program
// printed before the script's own two lines, its status and the new folder.
struct ScriptRun {
  // What $$ expands to in the script, for comparison with the ids that the script writes into
  // seeded files.
  std::string shell_pid;
  std::string program_stdout;
  // Kept as text, since it is cut from the script's output and not taken from the shell's own exit
  // status, which stays 0 even when the program ended with 3.
  std::string status;
  fs::path folder;
  std::vector<fs::path> made;  // everything in TMPDIR afterwards
};

// The /bin/sh form, run by sh.
class ReproducerTest : public testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running, so none of these tests tries to start
  // /bin/sh on Windows.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the /bin/sh form needs a POSIX sh, which Windows lacks";
#endif
  }

  // Names the shell form explicitly. The Windows run at the end of the file leaves it out and
  // takes the default.
  static std::string sh_script(const suite::ReproducerRun& run) {
    return suite::reproducer_script(run, suite::ReproducerShell::posix_sh);
  }

  // This folder is not created. It is just the text that the script must recognise in arguments
  // and values and replace with its own folder.
  const fs::path sandbox = "/tmp/vesk-suite-AbC123";

  // Writes the script to a file, runs it with /bin/sh and takes its output apart. The extra
  // environment and input belong to the shell around the script, so a test can show what the
  // script lets through to the program.
  ScriptRun run(const std::string& script, testkit::EnvEdits shell_env = {},
                std::optional<std::string> shell_stdin = std::nullopt) {
    // The script lies beside tmp and not in it, so the listing taken afterwards holds just what
    // the script itself left there.
    const fs::path tmp = work_.path() / "tmp", file = work_.path() / "repro.sh";
    fs::create_directories(tmp);
    testkit::write_file(file, script);
    // Makes the script create its folder in the empty tmp directory, where whatever it leaves
    // behind can be listed.
    shell_env.push_back({"TMPDIR", tmp.string()});
    testkit::ChildProcess shell({"/bin/sh", {file.string()}, shell_env, shell_stdin, std::nullopt, std::nullopt});
    ScriptRun result;
    result.shell_pid = std::to_string(shell.pid_inside());  // as $$ gives it
    const auto output = shell.wait();
    EXPECT_TRUE(output.status.success()) << output.stderr_bytes << "\n" << script;
    const std::string& text = output.stdout_bytes;
    // The search goes from the end, because the program's own output comes first and may contain
    // the same words.
    const auto at = text.rfind("vesk exit status: ");
    if (at == std::string::npos) {
      ADD_FAILURE() << text;
      // Returns with empty fields: cutting at npos would throw and hide the failure just reported.
      return result;
    }
    result.program_stdout = text.substr(0, at);
    const auto folder_at = text.find("\nfolder: ", at);
    // The 18 is the length of "vesk exit status: ". If that label starts at 0 and the status is 3,
    // the next line's break is at 19, and 19 - 0 - 18 leaves the one character 3.
    result.status = text.substr(at + 18, folder_at - at - 18);
    // Skips the 9 characters of the line break and "folder: ", and subtracts 10 so that the final
    // line end is dropped too.
    result.folder = text.substr(folder_at + 9, text.size() - folder_at - 10);
    for (const auto& entry : fs::directory_iterator(tmp)) result.made.push_back(entry.path());
    return result;
  }

 private:
  // Lives as long as the fixture, so the paths in a ScriptRun can still be read by the body of the
  // test.
  testkit::TempDir work_{"reproducer-test"};
};

// Binary mode keeps line ends and other bytes as they are on disk. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(ReproducerTest, StartsAndEndsWithItsMarkerLines) {
  const testkit::ChildCommand command{"/bin/true", {}, {}, std::nullopt, std::nullopt, std::nullopt};
  const std::string script = sh_script({"some_scenario", sandbox, {}, {}, command});
  EXPECT_TRUE(script.starts_with("# reproduce: some_scenario\n")) << script;
  // The script ends without a line end, so ends_with compares against the very last characters.
  EXPECT_TRUE(script.ends_with("\n# end of reproducer")) << script;
}

// Seeds files that are awkward to write from a shell, runs the script and compares the new folder
// with them byte by byte.
TEST_F(ReproducerTest, RebuildsEverySeededFileByteForByteWithTheShellsPid) {
  // The %s is there to be kept: it would disappear if the script used file text as a printf
  // format.
  const std::string record = R"({"pid":4242,"parent_pid":4242,"x":"%s"})";
  // The rows cover all byte values, an empty file, nested folders with a leading hyphen and no
  // line end, long text with many trailing line ends, which a command substitution would strip,
  // and a record whose two ids are marked by offset and length.
  const std::vector<suite::SeededFile> files{
      {"every-byte", every_byte(), {}},
      {"empty", "", {}},
      {"deep/er/no-line-end", "-starts with a hyphen, %s %% \\n '\"' ends without a line end", {}},
      {"text", std::string(300, 'a') + "\n\n" + std::string(50, '\n'), {}},
      {"veskery/p/info.json", record, {{record.find("4242"), 4}, {record.rfind("4242"), 4}}},
  };
  const testkit::ChildCommand command{"/bin/sh", {"-c", "exit 3"}, {}, std::nullopt, std::nullopt, std::nullopt};
  // Needs this->, because the new variable run already hides the member function within its own
  // initializer.
  const auto run = this->run(sh_script({"files", sandbox, files, {}, command}));

  EXPECT_EQ(run.status, "3");
  // The folder is the one thing in TMPDIR, so helper files the script may have used are gone.
  EXPECT_EQ(run.made, std::vector<fs::path>{run.folder});
  for (const auto& file : files) {
    std::string expected = file.bytes;
    if (!file.own_pid_at.empty()) {
      // Doubled braces stand for single ones in a fmt format. Both marked ids become the shell's
      // pid, while the rest of the record, %s included, stays the same.
      expected = fmt::format(R"({{"pid":{},"parent_pid":{},"x":"%s"}})", run.shell_pid, run.shell_pid);
    }
    EXPECT_EQ(read_bytes(run.folder / file.relative), expected) << file.relative;
  }
  std::size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(run.folder)) entries += entry.is_regular_file() ? 1 : 0;
  // The count catches extra files, and also a missing empty one, which the comparison above would
  // read as equal.
  EXPECT_EQ(entries, files.size());
}

TEST_F(ReproducerTest, EnvironmentEditsApplyInOrderAndTheLastOneWins) {
  // These edits stand for what the surrounding block had set. They apply before the command's own,
  // so the value of B given here must lose.
  const testkit::EnvEdits inherited{
      {"FROM_BLOCK", "block"}, {"DROPPED_BY_BLOCK", std::nullopt}, {"B", "overridden by the command"}};
  // The form ${A-unset} prints "unset" for an absent variable but nothing for an empty one, so the
  // program's output tells removal from blanking.
  const testkit::ChildCommand command{
      "/bin/sh",
      {"-c", R"(printf '%s|' "${A-unset}" "${B-unset}" "${C-unset}" "${D-unset}" "${FROM_BLOCK-unset}" )"
             R"("${DROPPED_BY_BLOCK-unset}" "${HOME_IN-unset}" "${EMPTY-unset}")"},
      {{"A", "1"},
       {"A", std::nullopt},
       {"B", "first"},
       {"B", "second"},
       {"C", std::nullopt},
       {"D", std::nullopt},
       {"D", "set after its removal"},
       {"HOME_IN", fmt::format("{}/home", sandbox.string())},
       {"EMPTY", ""}},
      std::nullopt,
      std::nullopt,
      std::nullopt};
  // The outer shell sets the variables that are to be removed; without that they would be absent
  // even if the script forgot to remove them.
  const auto run = this->run(sh_script({"env", sandbox, {}, inherited, command}),
                             {{"A", "outer"}, {"C", "outer"}, {"DROPPED_BY_BLOCK", "outer"}});
  // Traced in order: A is set to 1 and then removed, B ends as "second", C is removed, D is
  // removed and then set, and EMPTY gives nothing between the last two bars.
  EXPECT_EQ(run.program_stdout,
            fmt::format("unset|second|unset|set after its removal|block|unset|{}/home||", run.folder.string()));
}

TEST_F(ReproducerTest, ArgumentsKeepEveryByteAndTheSandboxBecomesTheFolder) {
  const std::string odd = every_byte().substr(1);  // an argument cannot hold NUL
  const testkit::ChildCommand command{
      "/bin/sh",
      {"-c", R"(printf '%s|%s|%s' "$1" "$2" "$3")", "sh", odd, sandbox.string(),
       fmt::format("x{}/y'z", sandbox.string())},
      {},
      std::nullopt,
      std::nullopt,
      std::nullopt};
  const auto run = this->run(sh_script({"args", sandbox, {}, {}, command}));
  EXPECT_EQ(run.program_stdout, fmt::format("{}|{}|x{}/y'z", odd, run.folder.string(), run.folder.string()));
}

TEST_F(ReproducerTest, StdinBytesArriveExactly) {
  // The input ends in a line end and contains NUL, both of which would be lost if the script
  // carried it in a shell variable.
  const testkit::ChildCommand command{"/bin/sh", {"-c", "cat"}, {}, every_byte() + "-%s\n", std::nullopt, std::nullopt};
  const auto run = this->run(sh_script({"stdin", sandbox, {}, {}, command}));
  EXPECT_EQ(run.program_stdout, every_byte() + "-%s\n");
}

// The surrounding shell does have input here. The program must see an immediate end of file
// instead, or cat would print the shell's line.
TEST_F(ReproducerTest, WithoutStdinTheProgramReadsNothing) {
  const testkit::ChildCommand command{"/bin/sh", {"-c", "cat"}, {}, std::nullopt, std::nullopt, std::nullopt};
  const auto run =
      this->run(sh_script({"no-stdin", sandbox, {}, {}, command}), {}, "the shell's own input\n");
  EXPECT_EQ(run.program_stdout, "");
  EXPECT_EQ(run.status, "0");
}

// Through run-against the suite runs a launcher; the script runs the program it starts.
TEST_F(ReproducerTest, RunsTheGivenProgramAndSaysWhichOneTheSuiteRan) {
  // This path does not exist, so the status 7 below can come only from the program given as the
  // last member of the run.
  const testkit::ChildCommand command{"/no/such/launcher/vesk", {"-c", "exit 7"}, {}, std::nullopt, std::nullopt,
                                      std::nullopt};
  const std::string script = sh_script({"given", sandbox, {}, {}, command, fs::path("/bin/sh")});
  EXPECT_TRUE(suite::contains(
      script, "\n# The suite ran \"/no/such/launcher/vesk\", which run-against made to start the vesk run here.\n"))
      << script;
  EXPECT_EQ(this->run(script).status, "7");
}

// ---------------------------------------------------------------------------
// The batch file for cmd.exe, held to its text: each case's lines must appear
// in the script, in this order, and the lines it must not hold must be absent.

struct CmdCase {
  // Serves as the scenario's name in the script and as gtest's name for the case, so it may hold
  // just letters, digits and underscores.
  std::string_view name;
  std::vector<suite::SeededFile> files;
  testkit::EnvEdits inherited;
  testkit::ChildCommand command;
  // Compared as whole lines, in this order; other lines may stand between them.
  std::vector<std::string> lines;
  // Compared as bare text anywhere in the script, not as whole lines.
  std::vector<std::string> absent = {};
  // The program the script should start when the command's own is a launcher made by run-against.
  std::optional<fs::path> given_program = std::nullopt;
};

void PrintTo(const CmdCase& c, std::ostream* os) { *os << c.name; }

// Used as text only, which is why these cases also work where a backslash is not a path separator.
const fs::path WINDOWS_SANDBOX = R"(C:\users\me\Temp\vesk-suite-AbC123)";
const fs::path WINDOWS_VESK = R"(C:\build\bin\vesk.exe)";

// Fills in the program and leaves the last two members empty, so a case states just its arguments,
// edits and input.
testkit::ChildCommand windows_command(std::vector<std::string> args, testkit::EnvEdits edits = {},
                                      std::optional<std::string> stdin_bytes = std::nullopt) {
  return {WINDOWS_VESK, std::move(args), std::move(edits), std::move(stdin_bytes), std::nullopt, std::nullopt};
}

std::string repeated(std::string_view text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result.append(text);
  return result;
}

class CmdReproducer : public testing::TestWithParam<CmdCase> {};

TEST_P(CmdReproducer, WritesTheseLinesInOrder) {
  const CmdCase& c = GetParam();
  const std::string script = suite::reproducer_script(
      {c.name, WINDOWS_SANDBOX, c.files, c.inherited, c.command, c.given_program}, suite::ReproducerShell::windows_cmd);
  std::size_t at = 0;
  for (const auto& line : c.lines) {
    // The line breaks on both sides demand a whole line, so a longer line that merely contains the
    // text does not count.
    const auto found = script.find("\n" + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << script;
    // Stops on the line's closing break, not past it, so that break can serve as the opening one
    // of the next line. For a 2-character line whose leading break is at 10, the closing one is at
    // 10 + 2 + 1 = 13.
    at = found + line.size() + 1;
  }
  for (const auto& text : c.absent) EXPECT_EQ(script.find(text), std::string::npos) << text << "\n" << script;
}

// File bytes travel as hex, 32 to a line, so 40 bytes give lines of 32 and 8. For {"pid":4242} the
// span {7, 4} splits the record in three: the 7 bytes before the id become part .0, the id from
// wmic part .1 and the closing brace part .2, which copy /b joins. A percent sign is doubled,
// since cmd would otherwise read it as a variable, and the sandbox's path turns into %repro_dir%
// inside the quotes.
INSTANTIATE_TEST_SUITE_P(
    cases, CmdReproducer,
    testing::Values(
        CmdCase{"markers_a_fresh_folder_and_the_result",
                {},
                {},
                windows_command({"hook-idle"}),
                {"chcp 65001 > nul", "rem reproduce: markers_a_fresh_folder_and_the_result",
                 "setlocal EnableExtensions DisableDelayedExpansion",
                 "set \"repro_dir=%TEMP%\\vesk-repro.%RANDOM%%RANDOM%\"",
                 "if exist \"%repro_dir%\" goto repro_new_folder", "mkdir \"%repro_dir%\" 2> nul",
                 "if not exist \"%repro_dir%\\\" goto repro_new_folder",
                 "< nul \"C:\\build\\bin\\vesk.exe\" \"hook-idle\"", "set repro_status=%ERRORLEVEL%",
                 "echo vesk exit status: %repro_status%", "echo \"folder: %repro_dir%\""},
                {"wmic", "certutil", "||"}},
        CmdCase{"file_bytes_as_hex_in_their_folder",
                {{"veskery/p/info.json", "{\"v\":\"%\"}\r\n\x01\xff", {}}, {"veskery/p/ready", "", {}}},
                {},
                windows_command({"hook-idle"}),
                {"mkdir \"%repro_dir%\\veskery\\p\"", "> \"%repro_dir%.hex\" echo 7b2276223a2225227d0d0a01ff",
                 "certutil -f -decodehex \"%repro_dir%.hex\" \"%repro_dir%\\veskery\\p\\info.json\" > nul",
                 "del \"%repro_dir%.hex\"",
                 "if not exist \"%repro_dir%\\veskery\\p\\info.json\" (echo certutil did not write "
                 "\"%repro_dir%\\veskery\\p\\info.json\" 1>&2 & exit /b 1)",
                 "type nul > \"%repro_dir%\\veskery\\p\\ready\""},
                {"wmic"}},
        CmdCase{"long_files_in_lines_of_32_bytes_each_redirected",
                {{"CHANGELOG.md", std::string(40, 'a'), {}}},
                {},
                windows_command({"hook-idle"}),
                {"> \"%repro_dir%.hex\" echo " + repeated("61", 32), ">> \"%repro_dir%.hex\" echo " + repeated("61", 8),
                 "certutil -f -decodehex \"%repro_dir%.hex\" \"%repro_dir%\\CHANGELOG.md\" > nul"}},
        CmdCase{"own_pid_from_wmic_joined_between_the_bytes",
                {{"info.json", "{\"pid\":4242}", {{7, 4}}}},
                {},
                windows_command({"hook-idle"}),
                {"wmic process get Name,ParentProcessId,ProcessId > \"%repro_dir%.pids\"",
                 "for /f \"usebackq tokens=1,2\" %%a in (`type \"%repro_dir%.pids\"`) do if /i \"%%a\"==\"wmic.exe\" "
                 "set \"repro_pid=%%b\"",
                 "> \"%repro_dir%.hex\" echo 7b22706964223a",
                 "certutil -f -decodehex \"%repro_dir%.hex\" \"%repro_dir%.0\" > nul",
                 "< nul set /p \"=%repro_pid%\" > \"%repro_dir%.1\"", "> \"%repro_dir%.hex\" echo 7d",
                 "copy /b /y \"%repro_dir%.0\"+\"%repro_dir%.1\"+\"%repro_dir%.2\" \"%repro_dir%\\info.json\" > nul",
                 "del \"%repro_dir%.0\"", "del \"%repro_dir%.1\"", "del \"%repro_dir%.2\""}},
        // A suite that runs as PID 1 to 9, in a container: its pid is one digit.
        CmdCase{"own_pid_of_one_digit_from_wmic_too",
                {{"info.json", "{\"pid\":7}", {{7, 1}}}},
                {},
                windows_command({"hook-idle"}),
                {"wmic process get Name,ParentProcessId,ProcessId > \"%repro_dir%.pids\"",
                 "< nul set /p \"=%repro_pid%\" > \"%repro_dir%.1\"",
                 "copy /b /y \"%repro_dir%.0\"+\"%repro_dir%.1\"+\"%repro_dir%.2\" \"%repro_dir%\\info.json\" > nul"}},
        CmdCase{"environment_edits_inherited_first_then_the_commands_own",
                {},
                {{"FROM_BLOCK", "block"}, {"KOV_HOME", "overridden\nby the command, line break and all"}},
                windows_command({"hook-idle"}, {{"KOV_HOME", WINDOWS_SANDBOX.string()},
                                                {"VESK_SESSION_ID", std::nullopt},
                                                {"ODD", "50% \"x y\" a&b C:\\users\\me\\Temp\\vesk-suite-AbC123\\z"}}),
                {"setlocal", "set \"FROM_BLOCK=block\"", "set \"KOV_HOME=%repro_dir%\"", "set \"VESK_SESSION_ID=\"",
                 "set \"ODD=50%% \"x y\" a&b %repro_dir%\\z\"", "endlocal & set \"repro_status=%repro_status%\""},
                {"overridden", "^", "cannot reproduce"}},
        CmdCase{"arguments_quoted_for_the_program_without_carets",
                {},
                {},
                windows_command({"version-remind", "a\\\"b\"\\", "x & y", "%PATH%",
                                 "C:\\users\\me\\Temp\\vesk-suite-AbC123\\in", "(a) | b > c ^ !x!",
                                 "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", ""}),
                // The program's escaped quotes come in pairs, with nothing of
                // cmd's between them, so cmd's quotes pair up as the program's do.
                {"< nul \"C:\\build\\bin\\vesk.exe\" \"version-remind\" \"a\\\\\\\"b\\\"\\\\\" \"x & y\" \"%%PATH%%\" "
                 "\"%repro_dir%\\in\" \"(a) | b > c ^ !x!\" \"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\" \"\""}},
        CmdCase{"file_names_quoted_whole_without_carets",
                {{platform::path_from_text("veskery/a&b (1) \xc3\xa9/50% !^.json"), "x", {}}},
                {},
                windows_command({"hook-idle"}),
                {"mkdir \"%repro_dir%\\veskery\\a&b (1) \xc3\xa9\"",
                 "certutil -f -decodehex \"%repro_dir%.hex\" \"%repro_dir%\\veskery\\a&b (1) \xc3\xa9\\50%% !^.json\" > nul"},
                {"^&", "^("}},
        CmdCase{"stdin_bytes_from_a_file_beside_the_folder",
                {},
                {},
                windows_command({"hook-idle"}, {}, "{}"),
                {"> \"%repro_dir%.hex\" echo 7b7d",
                 "certutil -f -decodehex \"%repro_dir%.hex\" \"%repro_dir%.stdin\" > nul",
                 "< \"%repro_dir%.stdin\" \"C:\\build\\bin\\vesk.exe\" \"hook-idle\"", "del \"%repro_dir%.stdin\""}},
        CmdCase{"the_given_program_in_place_of_the_launcher",
                {},
                {},
                windows_command({"hook-idle"}),
                {"rem The suite ran \"C:\\build\\bin\\vesk.exe\", which run-against made to start the vesk run here.",
                 "< nul \"D:\\my 100%% build\\vesk.exe\" \"hook-idle\""},
                {},
                fs::path(R"(D:\my 100% build\vesk.exe)")},
        CmdCase{"a_launcher_path_cmd_cannot_quote_left_out",
                {},
                {},
                {R"(C:\a"b\vesk.exe)", {"hook-idle"}, {}, std::nullopt, std::nullopt, std::nullopt},
                {"rem The suite ran a launcher of this vesk, which run-against made."},
                {"a\"b"},
                fs::path(R"(D:\build\vesk.exe)")}),
    [](const testing::TestParamInfo<CmdCase>& param_info) { return std::string(param_info.param.name); });

// A run that a batch file cannot carry gives one that says why and runs nothing.
struct CmdRefusal {
  std::string_view name;
  std::vector<suite::SeededFile> files;
  testkit::ChildCommand command;
  // The reason alone; the test puts it into the fixed script around it. Arguments and seeded files
  // are numbered from 1, and the program is not counted as an argument.
  std::string why;
};

void PrintTo(const CmdRefusal& c, std::ostream* os) { *os << c.name; }

class CmdRefuses : public testing::TestWithParam<CmdRefusal> {};

// Compares the entire script, so no folder, file or command of the run can be left in it. The
// reason goes to stderr and the batch file ends with status 1, which keeps a refusal from looking
// like a finished run.
TEST_P(CmdRefuses, WithAScriptThatSaysWhyAndRunsNothing) {
  const CmdRefusal& c = GetParam();
  const std::string script = suite::reproducer_script({c.name, WINDOWS_SANDBOX, c.files, {}, c.command},
                                                      suite::ReproducerShell::windows_cmd);
  EXPECT_EQ(script, fmt::format("@echo off\nrem reproduce: {}\necho cannot reproduce this run with cmd: {} 1>&2\n"
                                "exit /b 1\nrem end of reproducer",
                                c.name, c.why));
}

// An inner quote is written as \", but cmd ignores the backslash and switches its quoting at every
// quote. For a"&"b the outer quote opens, the first inner one closes, and the & stands unquoted,
// where cmd would split the line. An odd number leaves the rest of the line in the wrong state.
// The folder's path is refused in the same place, since what it expands to may hold such
// characters too.
INSTANTIATE_TEST_SUITE_P(
    cases, CmdRefuses,
    testing::Values(
        CmdRefusal{"line_break_in_an_argument", {}, windows_command({"hook-idle", "a\r\nb"}),
                   "argument 2 holds a line break"},
        CmdRefusal{"line_break_in_a_value", {}, windows_command({"hook-idle"}, {{"KOV_HOME", "a\nb"}}),
                   "the variable KOV_HOME holds a line break"},
        CmdRefusal{"line_break_in_a_file_name", {{"a\nb", "x", {}}}, windows_command({"hook-idle"}),
                   "the name of seeded file 1 holds a line break"},
        CmdRefusal{"quote_in_a_file_name", {{"a\"b", "x", {}}}, windows_command({"hook-idle"}),
                   "the name of seeded file 1 holds a double quote"},
        // One escaped quote would leave the rest of the line inside cmd's quotes.
        CmdRefusal{"odd_quotes_in_an_argument", {}, windows_command({"say \"hi", "x"}),
                   "argument 1 holds an odd number of double quotes"},
        CmdRefusal{"odd_quotes_in_a_value", {}, windows_command({"hook-idle"}, {{"V", "a\"b"}}),
                   "the variable V holds an odd number of double quotes"},
        CmdRefusal{"operator_between_escaped_quotes", {}, windows_command({"a\"&\"b"}),
                   "argument 1 holds an ampersand between two of its double quotes, where cmd reads it unquoted"},
        CmdRefusal{"caret_between_escaped_quotes", {}, windows_command({"hook-idle"}, {{"V", "\"^\""}}),
                   "the variable V holds a caret between two of its double quotes, where cmd reads it unquoted"},
        CmdRefusal{"folder_between_escaped_quotes", {},
                   windows_command({"x\"" + WINDOWS_SANDBOX.string() + "\"y"}),
                   "argument 1 holds the folder's path between two of its double quotes, where cmd reads it "
                   "unquoted"}),
    [](const testing::TestParamInfo<CmdRefusal>& param_info) { return std::string(param_info.param.name); });

// Each argument of the batch file's vesk line, read as cmd reads a batch line
// (%% as %, the folder's expansion in place, quotes switching its quoting)
// and, under Windows, split back by CommandLineToArgvW.
class CmdArgumentsRoundTrip : public testing::TestWithParam<std::string> {};

// Reads the vesk line with a small model of cmd's rules and fails as soon as a special character
// stands where cmd would act on it.
TEST_P(CmdArgumentsRoundTrip, ComeBackAsTheyWere) {
  // Stands for what %repro_dir% could expand to; the &, the space and the parentheses make it
  // matter that the folder is inside quotes.
  const std::string folder = "D:\\T&mp (1)\\\xc3\xa9";
  // The tested argument has neighbours on both sides, so a quote or backslash that swallows a
  // boundary changes them as well.
  const std::vector<std::string> args{"version-remind", GetParam(), WINDOWS_SANDBOX.string() + "\\in", "last"};
  const testkit::ChildCommand command = windows_command(args);
  const std::string script = suite::reproducer_script({"round_trip", WINDOWS_SANDBOX, {}, {}, command},
                                                      suite::ReproducerShell::windows_cmd);
  const std::string prefix = "\n< nul ";
  const auto start = script.find(prefix);
  ASSERT_NE(start, std::string::npos) << script;
  // The search for the end starts one past the prefix's own line break; starting at it would find
  // that break at once. What is left is the program and its arguments without the redirection.
  const std::string line = script.substr(start + prefix.size(), script.find('\n', start + 1) - start - prefix.size());
  std::string read;
  // Follows cmd's view alone, in which each quote flips the state and backslashes mean nothing.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // %repro_dir% is 11 characters long: 10 are skipped here and the loop's own step takes the
    // last.
    if (line.compare(i, 11, "%repro_dir%") == 0) {
      ASSERT_TRUE(quoted) << "the folder outside cmd's quotes: " << line;
      read += folder;
      i += 10;
      continue;
    }
    // Two percent signs are read as one whether or not they are quoted, so this comes before the
    // test of the quoting state.
    if (line.compare(i, 2, "%%") == 0) {
      read += '%';
      ++i;
      continue;
    }
    // The state flips before the check below, which is harmless for the quote itself because it is
    // not among the characters looked for.
    if (line[i] == '"') quoted = !quoted;
    ASSERT_TRUE(quoted || std::string_view("&|<>^%").find(line[i]) == std::string_view::npos)
        << "cmd's own " << line[i] << " outside its quotes: " << line;
    read += line[i];
  }
  // Ending inside quotes would mean an odd number of them, and anything later on the line would be
  // read with the wrong quoting.
  EXPECT_FALSE(quoted) << "cmd inside quotes at the end of " << line;
#ifdef _WIN32
  int count = 0;
  // Splits the line by the rules Windows programs commonly use, which do honour backslashes before
  // quotes. Together with the loop above this shows that one line satisfies both readers.
  wchar_t** argv = ::CommandLineToArgvW(platform::to_wide(read).c_str(), &count);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> parsed;
  // Copied out before the array is released; the strings lie in the block that LocalFree returns.
  for (int i = 0; i < count; ++i) parsed.push_back(platform::to_utf8(argv[i]));
  ::LocalFree(argv);
  // The sandbox's path is expected back as the folder, because the loop has already expanded the
  // variable.
  const std::vector<std::string> expected{WINDOWS_VESK.string(), "version-remind", GetParam(), folder + "\\in", "last"};
  EXPECT_EQ(parsed, expected) << read;
#endif
}

// Backslashes matter just before a quote: an argument ending in one must have it doubled, or it
// would escape the closing quote. The rows with inner quotes all have an even number of them, as
// the batch form requires.
INSTANTIATE_TEST_SUITE_P(Table, CmdArgumentsRoundTrip,
                         testing::Values("plain", "two words", "", "trailing\\", "trailing\\\\", "x & y | z > w < v",
                                         "(a) ^b^ !c! !PATH!", "50% %PATH% %%", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
                                         "\"\"", "a\"b\"c", "say \"hi there\" now", "\\\"a\\\\\"", "{\"a\":\"b\"}",
                                         "\"(x)\" \"\" ,;=", "tab\there"));

#ifdef _WIN32
std::string hex_of(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) text += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return text;
}

// The batch file run by cmd /c, Wine's under Wine, with stand-ins of ours for
// certutil and wmic first on PATH and for vesk a program that prints what it
// got (tests/unit/windows/cmd_stand_in.cpp). %TEMP% holds an & and non-ASCII
// text. The batch file's own text is ASCII: without a console Wine's chcp
// fails and its cmd reads the file in the OEM code page.
TEST(CmdReproducerRun, RebuildsTheRunUnderCmd) {
  std::error_code ec;
  const fs::path stand_ins = platform::own_executable(ec).parent_path() / "cmd_stand_ins";
  ASSERT_FALSE(ec) << ec.message();
  const testkit::TempDir work("cmd-repro");
  const fs::path temp = work.path() / platform::path_from_text("t&mp (1) \xc3\xa9");
  fs::create_directories(temp);
  // Not created; the name serves as the text to be replaced by the new folder.
  const fs::path sandbox = work.path() / "sandbox";
  const std::string root = platform::path_text(sandbox);

  const std::string record = "{\"pid\":4242,\"x\":\"%s\"}\r\n\x01\xff";
  // Covers an id to replace, an empty file and one of 84 bytes, which takes hex lines of 32, 32
  // and 20. Folder names with & and parentheses test the quoting of paths in the batch file.
  const std::vector<suite::SeededFile> files{
      {"veskery/a&b (1)/info.json", record, {{record.find("4242"), 4}}},
      {"veskery/a&b (1)/ready", "", {}},
      {"CHANGELOG.md", std::string(70, 'a') + "\n50% !x! ^&|<>", {}}};
  // Holds text that cmd would act on if it were not quoted or doubled: operators, variables in
  // both notations, a caret, paired quotes, an empty argument and a trailing backslash.
  const std::vector<std::string> args{"hook-idle", "x & y | z", "50% %PATH% !PATH! ^", "a\"b\"c", "", "trail\\",
                                      root + "\\in", "(a) \"q r\" (b)"};
  const testkit::ChildCommand command{stand_ins / "repro_echo.exe",
                                      args,
                                      {{"KOV_HOME", root}, {"GONE", std::nullopt}, {"ODD", "v \"q\" 100% & more"}},
                                      std::string("{}\n\x01\xff"),
                                      std::nullopt,
                                      std::nullopt};
  const testkit::EnvEdits inherited{{"FROM_BLOCK", "block"}, {"ODD", "overridden"}};
  // No shell is named here, so this also checks that the form chosen by default under Windows is
  // the one for cmd.
  const std::string script = suite::reproducer_script({"cmd_run", sandbox, files, inherited, command});
  // A refusal would also be a valid batch file, so it is ruled out before the script is run.
  ASSERT_EQ(script.find("cannot reproduce"), std::string::npos) << script;
  const fs::path batch = work.path() / "repro.bat";
  testkit::write_file(batch, script);

  const char* comspec = std::getenv("COMSPEC");
  const char* path = std::getenv("PATH");
  testkit::ChildProcess cmd({comspec ? comspec : "C:\\windows\\system32\\cmd.exe",
                             {"/c", platform::path_text(batch)},
                             {{"PATH", platform::path_text(stand_ins) + ";" + (path ? path : "")},
                              {"TEMP", platform::path_text(temp)},
                              {"GONE", "outer"},
                              {"REPRO_ECHO_VARS", "KOV_HOME,FROM_BLOCK,GONE,ODD"}},
                             std::nullopt,
                             std::nullopt,
                             std::chrono::milliseconds(60000)});
  const auto output = cmd.wait();
  // The batch file itself must succeed although the program ends with 3; the program's status is
  // reported as text.
  ASSERT_TRUE(output.status.success()) << output.stdout_bytes << output.stderr_bytes << "\n" << script;
  const std::string& text = output.stdout_bytes;
  // The folder as vesk saw it in KOV_HOME: cmd's echo writes the console's
  // code page, which under Wine is not UTF-8.
  const std::string home_line = "env KOV_HOME ";
  const auto home_at = text.find(home_line);
  ASSERT_NE(home_at, std::string::npos) << text << output.stderr_bytes;
  std::string folder;
  // Turns two hex digits into one byte per step, so 43 becomes C, and stops at the first character
  // that is no hex digit, which is the line's end.
  for (auto at = home_at + home_line.size(); std::isxdigit(static_cast<unsigned char>(text[at])) != 0; at += 2) {
    folder.push_back(static_cast<char>(std::stoi(text.substr(at, 2), nullptr, 16)));
  }
  EXPECT_EQ(platform::path_from_text(folder).parent_path(), temp) << folder;
  const std::string folder_line = "\"folder: ";
  const auto folder_at = text.rfind(folder_line);
  ASSERT_NE(folder_at, std::string::npos) << text;
  // Compares the folder's last name only, because the path before it holds non-ASCII text in the
  // console's code page.
  EXPECT_TRUE(text.ends_with(platform::path_from_text(folder).filename().string() + "\"\r\n")) << text;
  const auto parent_at = text.find("parent ");
  ASSERT_NE(parent_at, std::string::npos) << text;
  // The program reports the id of its parent, the cmd that runs the batch file. The same id has to
  // appear in info.json, so it is cut out here for use further down; 7 is the length of "parent ".
  const std::string pid = text.substr(parent_at + 7, text.find('\n', parent_at) - parent_at - 7);
  std::string expected = fmt::format("parent {}\n", pid);
  for (const auto& arg : args) {
    std::string arg_in_folder = arg;
    // The program must have received the new folder in place of the sandbox, so the expected text
    // gets the same replacement before it is turned into hex.
    if (const auto at = arg.find(root); at != std::string::npos) arg_in_folder.replace(at, root.size(), folder);
    expected += fmt::format("arg {}\n", hex_of(arg_in_folder));
  }
  expected += fmt::format("env KOV_HOME {}\nenv FROM_BLOCK {}\nenv GONE unset\nenv ODD {}\n", hex_of(folder),
                          hex_of("block"), hex_of("v \"q\" 100% & more"));
  // Sorted as the stand-in's walk of the folder gives them.
  std::string record_in_cmd = record;
  // The check on the wmic path: the record written by the batch file has to name the very process
  // that the program saw as its parent.
  record_in_cmd.replace(record.find("4242"), 4, pid);
  expected += fmt::format("file CHANGELOG.md {}\n", hex_of(files[2].bytes));
  expected += fmt::format("file veskery/a&b (1)/info.json {}\n", hex_of(record_in_cmd));
  expected += "file veskery/a&b (1)/ready \n";
  expected += fmt::format("stdin {}\n", hex_of(*command.stdin_bytes));
  // This line comes from cmd's echo and so ends in \r\n, unlike the program's own lines above,
  // which end in \n.
  expected += "vesk exit status: 3\r\n";
  // One comparison for everything before the folder line, so an extra or missing line of output
  // fails as well as a wrong one.
  EXPECT_EQ(text.substr(0, folder_at), expected) << output.stderr_bytes << "\n" << script;
  EXPECT_EQ(output.stderr_bytes, "");
  // Nothing beside the folder is left: the hex, the pids and stdin are gone.
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(temp)) made.push_back(entry.path());
  EXPECT_EQ(made, std::vector<fs::path>{platform::path_from_text(folder)});
}
#endif

}  // namespace
