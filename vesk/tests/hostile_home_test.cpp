// The idle hook in a home made hostile by other programs or the user: a link,
// a FIFO or a folder wherever it reads or writes, a home it may not write, a
// full disk, a stderr nobody reads, no home at all. Every row runs the built
// binary and checks that it ended, exited 0 and printed nothing, that nothing
// outside the home changed, and what the home holds afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hook_idle_fixture.hpp"
#include "hook_input.hpp"
#include "perch.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vesk::testing;

// Where a row's files live: the home the hook is given, and a folder beside
// it that the hook must never change.
struct Places {
  fs::path home;
  fs::path outside;

  fs::path sentinel() const { return vesk::sentinel_path(home); }
  fs::path lock() const { return vesk::sentinel_lock_path(home); }
  fs::path changelog() const { return home / "CHANGELOG.md"; }
  fs::path veskery() const { return home / "veskery"; }
  fs::path perch() const { return veskery() / "test-live"; }
  fs::path psyche() const { return veskery() / "test-live-psyche"; }
  fs::path spool() const { return vesk::spool_path(perch()); }
  fs::path outside_file() const { return outside / "file"; }
  fs::path outside_perch() const { return outside / "veskery" / "test-live"; }
};

enum class Outcome {
  announced,   // one notice, the sentinel names 1.10.10
  left_alone,  // no notice, the sentinel's place exactly as seeded
  reset,       // no notice, the sentinel rewritten to 1.10.10
  settled,     // seeded equal: no notice, the sentinel as seeded
};

using Setup = std::function<void(const Places&)>;

struct HostileCase {
  std::string name;
  Setup setup;
  Outcome outcome;
  std::string note;                  // in stderr; empty: stderr is not looked at
  std::string state = {};            // for vesk_exec_with; empty: vesk is run directly
  Setup check = {};                  // more about the home afterwards
  testkit::EnvEdits env = {};        // on top of the hook's environment
  int runs = 1;                      // stops in a row, each held to the same
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// One line per entry below `root`, links not followed: what "unchanged" compares.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const fs::file_status status = fs::symlink_status(path);
    std::string what;
    if (fs::is_symlink(status)) {
      what = "link to " + fs::read_symlink(path).string();
    } else if (fs::is_regular_file(status)) {
      what = "file " + slurp(path);
    } else if (fs::is_directory(status)) {
      what = "folder";
    } else {
      what = "other";
    }
    entries[fs::relative(path, root).string()] = what + " mode " + std::to_string(static_cast<int>(status.permissions()));
  }
  return entries;
}

// A place as it stands, links not followed.
std::string place_state(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
  if (fs::is_regular_file(status)) return slurp(path);
  if (!fs::exists(status)) return "<none>";
  return fs::is_directory(status) ? "<folder>" : "<special>";
}

// Version-change rows of the live perch's spool in the home, never read through a link.
std::size_t home_rows(const Places& places) {
  for (const fs::path& path : {places.veskery(), places.perch()}) {
    if (!fs::is_directory(fs::symlink_status(path))) return 0;
  }
  if (!fs::is_regular_file(fs::symlink_status(places.spool()))) return 0;
  // SQLite here would open a journal that is a FIFO and wait for a writer.
  const fs::path journal = places.perch() / "spool.db-journal";
  if (const auto status = fs::symlink_status(journal); fs::exists(status) && !fs::is_regular_file(status)) {
    fs::remove(journal);
  }
  return version_change_bodies(places.spool()).size();
}

enum class Kind { link_to_outside, fifo, folder };

Setup put(std::function<fs::path(const Places&)> place, Kind kind,
          std::function<fs::path(const Places&)> target = &Places::outside_file) {
  return [place, kind, target](const Places& p) {
    const fs::path path = place(p);
    fs::remove_all(path);
    switch (kind) {
      case Kind::link_to_outside:
        fs::create_symlink(target(p), path);
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
        break;
      case Kind::folder:
        fs::create_directory(path);
        break;
    }
  };
}

Setup both(Setup first, Setup second) {
  return [first, second](const Places& p) {
    first(p);
    second(p);
  };
}

// The versions already equal, so the stop goes to the echo commune.
Setup settled() {
  return [](const Places& p) { write_file(p.sentinel(), new_sentinel); };
}

Setup read_only(std::function<fs::path(const Places&)> place) {
  return [place](const Places& p) { fs::permissions(place(p), fs::perms::owner_read | fs::perms::owner_exec); };
}

std::function<fs::path(const Places&)> in_home(std::string name) {
  return [name](const Places& p) { return p.home / name; };
}
std::function<fs::path(const Places&)> in_perch(std::string name) {
  return [name](const Places& p) { return p.perch() / name; };
}
std::function<fs::path(const Places&)> in_psyche(std::string name) {
  return [name](const Places& p) { return p.psyche() / name; };
}

Setup no_temp_files_left = [](const Places& p) {
  for (const auto& entry : fs::directory_iterator(p.home)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("last-seen-version.json.tmp."))
        << entry.path();
  }
};

Setup still_a_link(std::function<fs::path(const Places&)> place) {
  return [place](const Places& p) { EXPECT_TRUE(fs::is_symlink(place(p))) << place(p); };
}

std::vector<HostileCase> cases() {
  const auto link = Kind::link_to_outside;
  const auto fifo = Kind::fifo;
  const auto folder = Kind::folder;
  return {
      // The sentinel and what is written beside it.
      {"sentinel_link", put(&Places::sentinel, link), Outcome::left_alone, "is a symbolic link"},
      {"sentinel_fifo", put(&Places::sentinel, fifo), Outcome::left_alone, "is a FIFO"},
      {"lock_link", put(&Places::lock, link), Outcome::left_alone, "is a symbolic link"},
      {"lock_fifo", put(&Places::lock, fifo), Outcome::left_alone, "is a FIFO"},
      {"lock_folder", put(&Places::lock, folder), Outcome::left_alone, "is a folder"},
      {"stale_temp_link", put(in_home("last-seen-version.json.tmp.Ab12Cd"), link), Outcome::announced, "", {},
       no_temp_files_left},
      {"stale_temp_fifo", put(in_home("last-seen-version.json.tmp.Ab12Cd"), fifo), Outcome::announced, "", {},
       no_temp_files_left},
      // The changelog only shapes the notice.
      {"changelog_link", put(&Places::changelog, link), Outcome::announced, "is a symbolic link"},
      {"changelog_fifo", put(&Places::changelog, fifo), Outcome::announced, "is a FIFO"},
      {"changelog_folder", put(&Places::changelog, folder), Outcome::announced, "is a folder"},
      // The registry and the perch.
      {"veskery_link", put(&Places::veskery, link, [](const Places& p) { return p.outside / "veskery"; }),
       Outcome::left_alone, "is a symbolic link"},
      {"veskery_fifo", put(&Places::veskery, fifo), Outcome::left_alone, "is a FIFO"},
      {"perch_link", put(&Places::perch, link, &Places::outside_perch), Outcome::left_alone,
       "skipped perch test-live: a symbolic link"},
      {"info_json_link",
       put(in_perch("info.json"), link, [](const Places& p) { return p.outside_perch() / "info.json"; }),
       Outcome::left_alone, "is a symbolic link"},
      {"info_json_fifo", put(in_perch("info.json"), fifo), Outcome::left_alone, "is a FIFO"},
      {"info_json_folder", put(in_perch("info.json"), folder), Outcome::left_alone, "is a folder"},
      {"ready_link", put(in_perch("ready"), link), Outcome::left_alone, "its ready is no regular file"},
      {"ready_fifo", put(in_perch("ready"), fifo), Outcome::left_alone, "its ready is no regular file"},
      {"ready_folder", put(in_perch("ready"), folder), Outcome::left_alone, "its ready is no regular file"},
      // The spool and SQLite's journal beside it.
      {"spool_link", put(&Places::spool, link), Outcome::left_alone, "is a symbolic link"},
      {"spool_link_to_nothing",
       put(&Places::spool, link, [](const Places& p) { return p.outside / "spool.db"; }), Outcome::left_alone,
       "is a symbolic link"},
      {"spool_fifo", put(&Places::spool, fifo), Outcome::left_alone, "is a FIFO"},
      {"journal_link",
       both([](const Places& p) { vesk::queue_message(p.spool(), "peer", "test-live", "an earlier message"); },
            put(in_perch("spool.db-journal"), link)),
       Outcome::left_alone, "could not queue the version notice"},
      {"journal_fifo",
       both([](const Places& p) { vesk::queue_message(p.spool(), "peer", "test-live", "an earlier message"); },
            put(in_perch("spool.db-journal"), fifo)),
       Outcome::left_alone, "could not queue the version notice"},
      // The echo commune's marker in the psyche perch.
      {"more_done_link", both(settled(), put(in_psyche(".more-done"), link)), Outcome::settled,
       "no echo commune: ", {}, still_a_link(in_psyche(".more-done"))},
      {"more_done_link_to_nothing",
       both(settled(), put(in_psyche(".more-done"), link, [](const Places& p) { return p.outside / "made"; })),
       Outcome::settled, "is a symbolic link"},
      {"more_done_fifo", both(settled(), put(in_psyche(".more-done"), fifo)), Outcome::settled, "is a FIFO"},
      {"more_done_folder", both(settled(), put(in_psyche(".more-done"), folder)), Outcome::settled, "is a folder"},
      {"more_done_not_creatable", both(settled(), read_only(&Places::psyche)), Outcome::settled,
       ".more-done: Permission denied", "file-modes"},
      {"psyche_link", both(settled(), put(&Places::psyche, link, &Places::outside_perch)), Outcome::settled,
       "no echo commune: "},
      // A home that cannot take the new sentinel queues nothing, stop after stop.
      {"read_only_home",
       both([](const Places& p) { write_file(p.lock(), ""); }, read_only(&Places::home)), Outcome::left_alone,
       "nothing queued", "file-modes", no_temp_files_left, {}, 2},
      {"read_only_home_without_lock", read_only(&Places::home), Outcome::left_alone,
       "leaving the sentinel alone", "file-modes", {}, {}, 2},
      {"disk_full", {}, Outcome::left_alone, "File too large; nothing queued", "file-size=8", no_temp_files_left,
       {}, 2},
      // Notes nobody can read are dropped; the work is done all the same.
      {"stderr_broken", [](const Places& p) { write_file(p.sentinel(), "{not json"); }, Outcome::reset, "",
       "stderr-broken"},
      {"stderr_closed", [](const Places& p) { write_file(p.sentinel(), "{not json"); }, Outcome::reset, "",
       "stderr-closed"},
      // No home: nothing written anywhere, the working directory included.
      {"no_home", {}, Outcome::left_alone, "neither KOV_HOME nor HOME is set", {}, {},
       {{"KOV_HOME", std::nullopt}, {"HOME", std::nullopt}}},
      {"home_variables_empty", {}, Outcome::left_alone, "neither KOV_HOME nor HOME is set", {}, {},
       {{"KOV_HOME", ""}, {"HOME", ""}}},
  };
}

class HostileHomeTest : public TempDirTest, public testing::WithParamInterface<HostileCase> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    places_ = {home_ / "home", outside_.path()};
    fs::create_directory(places_.home);
    register_perch(places_.home, {"test-live", "test-session", "live"});
    register_perch(places_.home, {"test-live-psyche", "test-session-psyche", "psyche"});
    write_file(places_.changelog(), six_entry_changelog);
    write_file(places_.sentinel(), old_sentinel);
    // What links point at: a file, and a perch as good as the home's own.
    write_file(places_.outside_file(), "not vesk's\n");
    register_perch(places_.outside, {"test-live", "test-session", "live"});
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(places_.home, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::permissions(places_.psyche(), fs::perms::owner_all, fs::perm_options::add, ignored);
    TempDirTest::TearDown();
  }

  testkit::CapturedOutput run_once(const HostileCase& c) {
    testkit::ChildCommand command = hook_idle_command(places_.home);
    for (const auto& edit : c.env) command.env_edits.push_back(edit);
    // Started in the outside folder: a run without home must not write there either.
    command.working_dir = places_.outside;
    if (!c.state.empty()) {
      command.args.insert(command.args.begin(), {c.state, command.program.string()});
      command.program = VESK_EXEC_WITH;
    }
    return testkit::run_child(command);
  }

  testkit::TempDir outside_{"vesk-outside"};
  Places places_;
};

TEST_P(HostileHomeTest, EndsQuietlyAndWritesNothingOutsideTheHome) {
  const HostileCase& c = GetParam();
  if (c.setup) c.setup(places_);
  const auto outside_before = snapshot(places_.outside);
  const std::string sentinel_before = place_state(places_.sentinel());

  for (int run = 0; run < c.runs; ++run) {
    SCOPED_TRACE("stop " + std::to_string(run + 1));
    const testkit::CapturedOutput result = run_once(c);
    if (result.status.code == 77 && !c.state.empty()) GTEST_SKIP() << "cannot make the state " << c.state;
    EXPECT_FALSE(result.timed_out) << "the run hung";
    EXPECT_TRUE(result.status.success()) << result.status.describe() << "\n" << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, "");
    if (!c.note.empty()) {
      EXPECT_NE(result.stderr_bytes.find(c.note), std::string::npos) << result.stderr_bytes;
    }
  }

  EXPECT_EQ(snapshot(places_.outside), outside_before);
  switch (c.outcome) {
    case Outcome::announced:
      EXPECT_EQ(place_state(places_.sentinel()), new_sentinel);
      EXPECT_EQ(home_rows(places_), 1u);
      break;
    case Outcome::left_alone:
    case Outcome::settled:
      EXPECT_EQ(place_state(places_.sentinel()), sentinel_before);
      EXPECT_EQ(home_rows(places_), 0u);
      break;
    case Outcome::reset:
      EXPECT_EQ(place_state(places_.sentinel()), new_sentinel);
      EXPECT_EQ(home_rows(places_), 0u);
      break;
  }
  if (c.check) c.check(places_);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileHomeTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<HostileCase>& row) { return row.param.name; });

// A host that never closes stdin gets its stop back after a few seconds.
TEST_F(HookIdleTest, StdinThatNeverEndsIsGivenUpOn) {
  register_perch(home_, {"test-vesk", "test-session"});
  seed_sentinel(old_sentinel);
  const testkit::Pipe pipe = testkit::make_pipe();
  ASSERT_EQ(::write(pipe.write_end.get(), own_input.data(), own_input.size()),
            static_cast<ssize_t>(own_input.size()));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vesk::hook_idle(pipe.read_end.get(), err_), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, vesk::hook_input_patience + std::chrono::seconds(5));
  EXPECT_NE(err_.str().find("hook input did not end within"), std::string::npos) << err_.str();
  EXPECT_EQ(sentinel(), old_sentinel);
  EXPECT_EQ(count_version_change_rows(home_), 0u);
}

// A perch folder swapped for a link after it was resolved still gets the
// notice itself; the link's target gets nothing.
TEST_F(HookIdleTest, PerchSwappedForALinkAfterResolutionKeepsTheWrite) {
  const testkit::TempDir outside("vesk-outside");
  register_perch(outside.path(), {"test-vesk", "test-session"});
  const fs::path perch_dir = register_perch(home_, {"test-vesk", "test-session"});
  const std::optional<vesk::Perch> perch = vesk::resolve_perch(home_, "test-session", err_);
  ASSERT_TRUE(perch);

  fs::rename(perch_dir, home_ / "moved-away");
  fs::create_directory_symlink(outside.path() / "veskery" / "test-vesk", perch_dir);
  ASSERT_TRUE(vesk::queue_message(perch->dir_fd.get(), perch->dir, "version-change", "test-vesk", "body"));

  EXPECT_EQ(version_change_bodies(vesk::spool_path(home_ / "moved-away")).size(), 1u);
  EXPECT_FALSE(fs::exists(vesk::spool_path(outside.path() / "veskery" / "test-vesk")));
}

// A stop that queued the notice but died before the rename leaves the old
// sentinel file in place; the next stop finishes the rename and queues nothing.
TEST_F(HookIdleTest, ChangeQueuedButNotRecordedIsNotQueuedAgain) {
  register_perch(home_, {"test-vesk", "test-session"});
  seed_sentinel(old_sentinel);
  const fs::path kept = home_ / "kept-sentinel";
  fs::create_hard_link(vesk::sentinel_path(home_), kept);

  EXPECT_EQ(run(), 0);
  ASSERT_EQ(version_change_bodies(spool("test-vesk")).size(), 1u);
  // The very file from before the run, as if its rename had never happened.
  fs::rename(kept, vesk::sentinel_path(home_));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(version_change_bodies(spool("test-vesk")).size(), 1u);
  EXPECT_EQ(sentinel(), new_sentinel);

  // A sentinel written anew, as version-remind does, is a change to tell again.
  fs::remove(vesk::sentinel_path(home_));
  seed_sentinel(old_sentinel);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(version_change_bodies(spool("test-vesk")).size(), 2u);
}

}  // namespace
