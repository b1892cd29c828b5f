#include "suite/reproducer.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "suite/files.hpp"
#include "suite/text.hpp"
#include "testkit/child_process.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// What running a script with sh gave: the shell's pid, what the program
// printed before the script's own two lines, its status and the new folder.
struct ScriptRun {
  std::string shell_pid;
  std::string program_stdout;
  std::string status;
  fs::path folder;
  std::vector<fs::path> made;  // everything in TMPDIR afterwards
};

class ReproducerTest : public testing::Test {
 protected:
  const fs::path sandbox = "/tmp/vesk-suite-AbC123";

  ScriptRun run(const std::string& script, testkit::EnvEdits shell_env = {},
                std::optional<std::string> shell_stdin = std::nullopt) {
    const fs::path tmp = work_.path() / "tmp", file = work_.path() / "repro.sh";
    fs::create_directories(tmp);
    testkit::write_file(file, script);
    shell_env.push_back({"TMPDIR", tmp.string()});
    testkit::ChildProcess shell({"/bin/sh", {file.string()}, shell_env, shell_stdin, std::nullopt, std::nullopt});
    ScriptRun result;
    result.shell_pid = std::to_string(shell.pid());
    const auto output = shell.wait();
    EXPECT_TRUE(output.status.success()) << output.stderr_bytes << "\n" << script;
    const std::string& text = output.stdout_bytes;
    const auto at = text.rfind("vesk exit status: ");
    if (at == std::string::npos) {
      ADD_FAILURE() << text;
      return result;
    }
    result.program_stdout = text.substr(0, at);
    const auto folder_at = text.find("\nfolder: ", at);
    result.status = text.substr(at + 18, folder_at - at - 18);
    result.folder = text.substr(folder_at + 9, text.size() - folder_at - 10);
    for (const auto& entry : fs::directory_iterator(tmp)) result.made.push_back(entry.path());
    return result;
  }

 private:
  testkit::TempDir work_{"reproducer-test"};
};

std::string read_bytes(const fs::path& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  return bytes;
}

TEST_F(ReproducerTest, StartsAndEndsWithItsMarkerLines) {
  const testkit::ChildCommand command{"/bin/true", {}, {}, std::nullopt, std::nullopt, std::nullopt};
  const std::string script = suite::reproducer_script({"some_scenario", sandbox, {}, {}, command});
  EXPECT_TRUE(script.starts_with("# reproduce: some_scenario\n")) << script;
  EXPECT_TRUE(script.ends_with("\n# end of reproducer")) << script;
}

TEST_F(ReproducerTest, RebuildsEverySeededFileByteForByteWithTheShellsPid) {
  const std::string record = R"({"pid":4242,"parent_pid":4242,"x":"%s"})";
  const std::vector<suite::SeededFile> files{
      {"every-byte", every_byte(), {}},
      {"empty", "", {}},
      {"deep/er/no-line-end", "-starts with a hyphen, %s %% \\n '\"' ends without a line end", {}},
      {"text", std::string(300, 'a') + "\n\n" + std::string(50, '\n'), {}},
      {"veskery/p/info.json", record, {{record.find("4242"), 4}, {record.rfind("4242"), 4}}},
  };
  const testkit::ChildCommand command{"/bin/sh", {"-c", "exit 3"}, {}, std::nullopt, std::nullopt, std::nullopt};
  const auto run = this->run(suite::reproducer_script({"files", sandbox, files, {}, command}));

  EXPECT_EQ(run.status, "3");
  EXPECT_EQ(run.made, std::vector<fs::path>{run.folder});
  for (const auto& file : files) {
    std::string expected = file.bytes;
    if (!file.own_pid_at.empty()) {
      expected = fmt::format(R"({{"pid":{},"parent_pid":{},"x":"%s"}})", run.shell_pid, run.shell_pid);
    }
    EXPECT_EQ(read_bytes(run.folder / file.relative), expected) << file.relative;
  }
  std::size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(run.folder)) entries += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, files.size());
}

TEST_F(ReproducerTest, EnvironmentEditsApplyInOrderAndTheLastOneWins) {
  const testkit::EnvEdits inherited{
      {"FROM_BLOCK", "block"}, {"DROPPED_BY_BLOCK", std::nullopt}, {"B", "overridden by the command"}};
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
  const auto run = this->run(suite::reproducer_script({"env", sandbox, {}, inherited, command}),
                             {{"A", "outer"}, {"C", "outer"}, {"DROPPED_BY_BLOCK", "outer"}});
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
  const auto run = this->run(suite::reproducer_script({"args", sandbox, {}, {}, command}));
  EXPECT_EQ(run.program_stdout, fmt::format("{}|{}|x{}/y'z", odd, run.folder.string(), run.folder.string()));
}

TEST_F(ReproducerTest, StdinBytesArriveExactly) {
  const testkit::ChildCommand command{"/bin/sh", {"-c", "cat"}, {}, every_byte() + "-%s\n", std::nullopt, std::nullopt};
  const auto run = this->run(suite::reproducer_script({"stdin", sandbox, {}, {}, command}));
  EXPECT_EQ(run.program_stdout, every_byte() + "-%s\n");
}

TEST_F(ReproducerTest, WithoutStdinTheProgramReadsNothing) {
  const testkit::ChildCommand command{"/bin/sh", {"-c", "cat"}, {}, std::nullopt, std::nullopt, std::nullopt};
  const auto run =
      this->run(suite::reproducer_script({"no-stdin", sandbox, {}, {}, command}), {}, "the shell's own input\n");
  EXPECT_EQ(run.program_stdout, "");
  EXPECT_EQ(run.status, "0");
}

}  // namespace
