// The stand-in's command line as a process: hook-idle prints nothing on
// stdout whatever it is given, and version-remind refuses what it cannot
// write or what the hook could not read back.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hook_idle_fixture.hpp"
#include "sentinel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vesk::test_support;

struct CommandCase {
  std::string name;
  std::vector<std::string> args;
  testkit::EnvEdits env;  // on top of the hook's environment
  int exit_code;
  std::string note;  // in stderr; empty: stderr is not looked at
  std::string sentinel = "<none>";
  std::string home_below = {};  // KOV_HOME is this folder below the home, not made yet
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

const std::string too_long = "1.0.0-" + std::string(vesk::max_sentinel_bytes, 'a');
// The longest version the sentinel holds, and one byte more.
const std::string at_the_bound = "1.0.0-" + std::string(vesk::max_version_bytes - 6, 'a');
const std::string past_the_bound = at_the_bound + 'a';

std::vector<CommandCase> cases() {
  const std::string no_home_text(no_home_note);
  return {
      {"hook_idle_help", {"hook-idle", "--help"}, {}, 0, ""},
      {"hook_idle_unknown_option", {"hook-idle", "--verbose", "-x"}, {}, 0, ""},
      {"hook_idle_extra_words", {"hook-idle", "now", "please"}, {}, 0, ""},
      {"remind_writes", {"version-remind", "1.10.9"}, {}, 0, "", R"({"version":"1.10.9"})"},
      {"remind_without_home", {"version-remind", "1.10.9"}, home_variables(std::nullopt), 1, no_home_text},
      {"remind_with_empty_home", {"version-remind", "1.10.9"}, home_variables(""), 1, no_home_text},
      {"remind_longer_than_the_hook_reads", {"version-remind", too_long}, {}, 1, "is too long"},
      {"remind_at_the_sentinel_bound", {"version-remind", at_the_bound}, {}, 0, "",
       vesk::sentinel_text(at_the_bound)},
      {"remind_one_past_the_sentinel_bound", {"version-remind", past_the_bound}, {}, 1, "is too long"},
      {"remind_makes_a_new_home", {"version-remind", "1.10.9"}, {}, 0, "", R"({"version":"1.10.9"})",
       "new/home"},
  };
}

class CommandLineTest : public TempDirTest, public testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLineTest, ExitsAsItShouldAndNeverPrintsForTheHook) {
  const CommandCase& c = GetParam();
  fs::path home = home_ / "home";
  const fs::path cwd = home_ / "cwd";
  fs::create_directories(home);
  fs::create_directories(cwd);
  testkit::ChildCommand command = hook_idle_command(home, own_input);
  if (!c.home_below.empty()) {
    home /= c.home_below;
    command.env_edits.push_back({"KOV_HOME", home.string()});
  }
  command.args = c.args;
  for (const auto& edit : c.env) command.env_edits.push_back(edit);
  command.working_dir = cwd;
  if (needs_long_arguments(command)) VESK_SKIP_WITHOUT(Capability::long_arguments);

  const testkit::CapturedOutput result = testkit::run_child(command);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status.code, c.exit_code) << result.status.describe() << "\n" << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes, "");
  if (!c.note.empty()) {
    EXPECT_NE(result.stderr_bytes.find(c.note), std::string::npos) << result.stderr_bytes;
  }
  const fs::path sentinel = vesk::sentinel_path(home);
  EXPECT_EQ(fs::exists(sentinel) ? read_file(sentinel) : "<none>", c.sentinel);
  EXPECT_TRUE(fs::is_empty(cwd)) << "wrote into the working directory";
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<CommandCase>& row) { return row.param.name; });

// What vesk creates is an ordinary file: the umask decides its mode. The
// lock stays private whatever the umask allows.
TEST_F(HookIdleTest, NewFilesFollowTheUmask) {
  VESK_SKIP_WITHOUT(Capability::file_modes);
  register_perch(home_, {"test-vesk", "test-session"});
  seed_sentinel(old_sentinel);
  const mode_t saved = ::umask(027);
  const int status = run();
  ::umask(saved);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(version_change_bodies(spool("test-vesk")).size(), 1u);
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  const fs::perms group_read = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  EXPECT_EQ(mode(vesk::sentinel_path(home_)), group_read);
  EXPECT_EQ(mode(spool("test-vesk")), group_read);
  EXPECT_EQ(mode(vesk::sentinel_lock_path(home_)), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
