// Every kind of bad input the idle hook can meet, one row each. The hook must
// exit 0, print nothing on stdout, say on stderr in one line what it skipped,
// and lose nothing: when no notice was queued the sentinel is as it was, so
// the notice comes at the next stop.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "hook_idle_fixture.hpp"
#include "hook_input.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vesk::test_support;

// What a case keeps going while the hook runs.
struct Interference {
  std::optional<vesk::SqliteDb> spool_writer;
};

// Spoils one thing in a home that is otherwise ready to announce 1.10.9 -> 1.10.10.
using Spoil = std::function<void(const fs::path& home, Interference& held)>;

struct BadInputCase {
  std::string name;
  Spoil spoil;
  std::string input;
  Outcome outcome;
  std::string note;            // in the one line on stderr; empty: stderr stays empty
  std::string body_has = {};   // for an announced notice
  bool file_modes = false;     // needs file modes to bind, which root must be made to heed
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

fs::path perch_dir(const fs::path& home) { return fixtures::perch_dir(home, "test-vesk"); }
fs::path spool_of(const fs::path& home) { return fixtures::spool_db_path(home, "test-vesk"); }

Spoil nothing() {
  return [](const fs::path&, Interference&) {};
}
Spoil sentinel_text(std::string text) {
  return [text](const fs::path& home, Interference&) { write_file(vesk::sentinel_path(home), text); };
}
Spoil perch_record(std::string text) {
  return [text](const fs::path& home, Interference&) { write_file(perch_dir(home) / "info.json", text); };
}
Spoil changelog_text(std::string text, std::string old_sentinel_text = std::string(old_sentinel)) {
  return [text, old_sentinel_text](const fs::path& home, Interference&) {
    write_file(home / "CHANGELOG.md", text);
    write_file(vesk::sentinel_path(home), old_sentinel_text);
  };
}
Spoil no_access(std::function<fs::path(const fs::path&)> target, fs::perms perms = fs::perms::none) {
  return [target, perms](const fs::path& home, Interference&) { fs::permissions(target(home), perms); };
}

const std::string oversized_input =
    R"({"session_id":"test-session","pad":")" + std::string(vesk::max_hook_input_bytes, 'x') + "\"}";

std::vector<BadInputCase> cases() {
  const std::string in(own_input);
  return {
      // Standard input.
      {"stdin_empty", nothing(), "", Outcome::left_alone, "hook input is empty"},
      {"stdin_white_space", nothing(), " \n\t ", Outcome::left_alone, "hook input is empty"},
      {"stdin_not_json", nothing(), "session_id=test-session", Outcome::left_alone, "hook input is not JSON"},
      {"stdin_json_array", nothing(), "[" + in + "]", Outcome::left_alone, "hook input is not a JSON object"},
      {"stdin_over_the_bound", nothing(), oversized_input, Outcome::left_alone,
       "hook input is larger than 1048576 bytes"},
      {"session_id_not_string", nothing(), R"({"session_id":7})", Outcome::left_alone,
       R"(member "session_id" is not a string)"},
      {"stop_hook_active_not_boolean", nothing(), R"({"session_id":"test-session","stop_hook_active":"no"})",
       Outcome::left_alone, R"(member "stop_hook_active" is not a boolean)"},
      // The sentinel: unusable text counts as a first install, an unreadable file is left be.
      {"sentinel_empty", sentinel_text(""), in, Outcome::reset, "was unusable (not JSON); reset it to 1.10.10"},
      {"sentinel_binary", sentinel_text(std::string("\0\xff\xfe{\x01", 5)), in, Outcome::reset,
       "was unusable (not JSON)"},
      {"sentinel_huge", sentinel_text(std::string(old_sentinel) + std::string(70'000, ' ')), in,
       Outcome::reset, "was unusable (larger than 65536 bytes)"},
      {"sentinel_version_with_spaces", sentinel_text(R"({"version":"1.10 .9"})"), in, Outcome::reset,
       R"(was unusable ("version" is not a semantic version))"},
      {"sentinel_nested_object", sentinel_text(R"({"version":{"version":"1.10.9"}})"), in, Outcome::reset,
       R"(was unusable (no string member "version"))"},
      {"sentinel_is_a_folder",
       [](const fs::path& home, Interference&) {
         fs::remove(vesk::sentinel_path(home));
         fs::create_directory(vesk::sentinel_path(home));
       },
       in, Outcome::left_alone, "leaving the sentinel alone"},
      {"sentinel_unreadable", no_access(vesk::sentinel_path), in, Outcome::left_alone,
       "Permission denied; leaving the sentinel alone", {}, true},
      // Perch records and the registry.
      {"info_json_malformed", perch_record("{not json"), in, Outcome::left_alone,
       "skipped perch test-vesk: info.json is unusable: not JSON"},
      {"info_json_lacks_members", perch_record(R"({"vesk_id":"test-vesk","session_id":"test-session"})"), in,
       Outcome::left_alone, R"(skipped perch test-vesk: info.json is unusable: no string member "mode")"},
      {"info_json_pid_not_running",
       [](const fs::path& home, Interference&) {
         register_perch(home, {"test-vesk", "test-session", "listen", dead_pid()});
       },
       in, Outcome::left_alone, "is not running"},
      {"info_json_unreadable", no_access([](const fs::path& home) { return perch_dir(home) / "info.json"; }),
       in, Outcome::left_alone, "skipped perch test-vesk: cannot open", {}, true},
      // Only directories are perches; a stray file is not one and needs no word.
      {"veskery_entry_plain_file",
       [](const fs::path& home, Interference&) {
         fs::remove_all(perch_dir(home));
         write_file(perch_dir(home), R"({"session_id":"test-session"})");
       },
       in, Outcome::left_alone, ""},
      {"veskery_entry_links_elsewhere",
       [](const fs::path& home, Interference&) {
         VESK_SKIP_WITHOUT(Capability::symbolic_links);
         fs::rename(perch_dir(home), home / "elsewhere");
         fs::create_directory_symlink(home / "elsewhere", perch_dir(home));
       },
       in, Outcome::left_alone, "skipped perch test-vesk: a symbolic link"},
      {"veskery_entry_unreadable", no_access(perch_dir), in, Outcome::left_alone,
       "skipped perch test-vesk: cannot look for ready: Permission denied", {}, true},
      // Refused as it is opened, not only once listed.
      {"veskery_unreadable", no_access([](const fs::path& home) { return home / "veskery"; }), in,
       Outcome::left_alone, "veskery: cannot open ", {}, true},
      // The changelog only shapes the notice; the notice still goes out.
      {"changelog_missing",
       [](const fs::path& home, Interference&) { fs::remove(home / "CHANGELOG.md"); },
       in, Outcome::announced, "counting the update as one release", "<step_count>1</step_count>"},
      {"changelog_crlf", changelog_text(with_crlf(SIX_ENTRY_CHANGELOG), R"({"version":"1.10.5"})"), in,
       Outcome::announced, "", "<step_count>5</step_count>\n<old_date>2026-05-11</old_date>"},
      {"changelog_odd_headings",
       changelog_text("# Changelog\n## Unreleased\n### [1.10.10] - 2026-05-16\n##[1.10.9]\n## 1.10.9\n"), in,
       Outcome::announced, "", "<step_count>1</step_count>\n<old_date></old_date>\n<new_date></new_date>"},
      {"changelog_without_entries", changelog_text("# Changelog\n\nNothing released yet.\n"), in,
       Outcome::announced, "", "<step_count>1</step_count>"},
      // The spool: whatever stops the queueing, the sentinel waits for the next stop.
      {"spool_not_a_database",
       [](const fs::path& home, Interference&) {
         write_file(spool_of(home), std::string(600, 'x'));
       },
       in, Outcome::left_alone, "could not queue the version notice for perch test-vesk: "},
      {"spool_is_a_folder", [](const fs::path& home, Interference&) { fs::create_directory(spool_of(home)); },
       in, Outcome::left_alone, "could not queue the version notice for perch test-vesk: "},
      {"spool_read_only",
       [](const fs::path& home, Interference&) {
         vesk::queue_message(spool_of(home), "peer", "test-vesk", "an earlier message");
         fs::permissions(spool_of(home), fs::perms::owner_read | fs::perms::group_read);
       },
       in, Outcome::left_alone, "readonly database", {}, true},
      // Held past the spool's busy timeout, so this row takes about five seconds.
      {"spool_held_by_another_writer",
       [](const fs::path& home, Interference& held) {
         held.spool_writer = vesk::open_spool(spool_of(home));
         ASSERT_EQ(sqlite3_exec(held.spool_writer->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                   SQLITE_OK);
       },
       in, Outcome::left_alone, "database is locked"},
  };
}

enum class Runner { in_process, vesk_binary };

using Param = std::tuple<BadInputCase, Runner>;

// Rows that need file modes run as a child only when we are not root: the
// child regains what this thread gives up.
std::vector<Param> params() {
  std::vector<Param> out;
  for (const BadInputCase& c : cases()) {
    out.emplace_back(c, Runner::in_process);
    if (!c.file_modes || !running_as_root()) out.emplace_back(c, Runner::vesk_binary);
  }
  return out;
}

// Gives the owner its way back in everywhere, so repair and clean-up can work.
void restore_access(const fs::path& home) {
  std::error_code ec;
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(home, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

class BadInputTest : public HookIdleTest, public testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    HookIdleTest::SetUp();
    register_perch(home_, {"test-vesk", "test-session"});
    seed_sentinel(old_sentinel);
  }
  void TearDown() override {
    held_ = {};
    restore_access(home_);
    HookIdleTest::TearDown();
  }

  // The sentinel as it stands; a folder in its place reads as such.
  std::string sentinel_state() const {
    return fs::is_directory(vesk::sentinel_path(home_)) ? "<folder>" : sentinel();
  }

  testkit::CapturedOutput run_case(const BadInputCase& c, Runner runner) {
    if (runner == Runner::vesk_binary) return run_hook_idle_process(home_, c.input);
    std::ostringstream out;
    std::streambuf* const real_out = std::cout.rdbuf(out.rdbuf());
    int status = 0;
    {
      std::optional<WithoutFileModeOverride> modes_bind;
      if (c.file_modes) modes_bind.emplace();
      status = run(c.input);
    }
    std::cout.rdbuf(real_out);
    return {{status, std::nullopt}, out.str(), err_.str()};
  }

  Interference held_;
};

TEST_P(BadInputTest, ExitsZeroSaysWhyAndLosesNothing) {
  const auto& [c, runner] = GetParam();
  if (c.file_modes) VESK_SKIP_WITHOUT(Capability::root_heeds_file_modes);
  c.spoil(home_, held_);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string before = sentinel_state();

  const testkit::CapturedOutput result = run_case(c, runner);
  held_ = {};
  restore_access(home_);

  EXPECT_TRUE(result.status.success()) << result.status.describe();
  EXPECT_EQ(result.stdout_bytes, "");
  if (c.note.empty()) {
    EXPECT_EQ(result.stderr_bytes, "");
  } else {
    EXPECT_TRUE(result.stderr_bytes.starts_with("vesk hook-idle: ")) << result.stderr_bytes;
    EXPECT_TRUE(result.stderr_bytes.ends_with('\n')) << result.stderr_bytes;
    EXPECT_EQ(std::count(result.stderr_bytes.begin(), result.stderr_bytes.end(), '\n'), 1) << result.stderr_bytes;
    EXPECT_NE(result.stderr_bytes.find(c.note), std::string::npos) << result.stderr_bytes;
  }

  switch (c.outcome) {
    case Outcome::left_alone:
      EXPECT_EQ(sentinel_state(), before);
      EXPECT_EQ(version_change_rows_in_home(home_), 0u);
      break;
    case Outcome::reset:
      EXPECT_EQ(sentinel(), new_sentinel);
      EXPECT_EQ(version_change_rows_in_home(home_), 0u);
      break;
    case Outcome::announced: {
      EXPECT_EQ(sentinel(), new_sentinel);
      const auto bodies = version_change_bodies(spool_of(home_));
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_NE(bodies[0].find(c.body_has), std::string::npos) << bodies[0];
      break;
    }
    case Outcome::announced_again:
    case Outcome::told_unrecorded:
    case Outcome::settled:
      FAIL() << "a bad input ends announced, reset or left alone";
  }

  // Once the fault is gone, the notice that was held back comes at the next stop.
  if (before != old_sentinel || c.outcome != Outcome::left_alone) return;
  fs::remove_all(home_ / "veskery");
  register_perch(home_, {"test-vesk", "test-session"});
  fixtures::write_changelog(home_);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(sentinel(), new_sentinel);
  EXPECT_EQ(version_change_bodies(spool_of(home_)).size(), 1u);
}

std::string case_name(const testing::TestParamInfo<Param>& param) {
  const Runner runner = std::get<Runner>(param.param);
  return std::get<BadInputCase>(param.param).name +
         (runner == Runner::in_process ? "_in_process" : "_vesk_binary");
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, testing::ValuesIn(params()), case_name);

}  // namespace
