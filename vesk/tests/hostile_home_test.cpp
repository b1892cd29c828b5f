// The idle hook in a home made hostile by other programs or the user: a link
// (symbolic or hard), a FIFO or a folder wherever it reads or writes, a home
// it may not write, a full disk, a stderr nobody reads, no home at all, runs
// that died half way, locks and spools held elsewhere, a registry full of
// junk. Every row runs the built binary and checks that it ended within its
// limit, exited 0, printed nothing and only a few lines of notes, that
// nothing outside the home changed, and what the home holds afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hook_idle_fixture.hpp"
#include "file_lock.hpp"
#include "hook_input.hpp"
#include "pending_notice.hpp"
#include "perch.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vesk::test_support;

// Where a row's files live: the home the hook is given, a folder beside it
// that the hook must never change, and one for the rows' own use.
struct HomeAndOutside {
  fs::path home;
  fs::path outside;
  fs::path scratch;

  fs::path sentinel() const { return vesk::sentinel_path(home); }
  fs::path lock() const { return vesk::sentinel_lock_path(home); }
  fs::path changelog() const { return home / "CHANGELOG.md"; }
  fs::path veskery() const { return home / "veskery"; }
  fs::path perch() const { return veskery() / "test-live"; }
  fs::path psyche() const { return veskery() / "test-live-psyche"; }
  fs::path spool() const { return vesk::spool_path(perch()); }
  fs::path outside_file() const { return outside / "file"; }
  fs::path outside_perch() const { return outside / "veskery" / "test-live"; }
  fs::path pending() const { return vesk::pending_notice_path(home); }
};

// The other session, whose perch is the psyche one.
constexpr std::string_view psyche_input = R"({"session_id":"test-session-psyche"})";

using Setup = std::function<void(const HomeAndOutside&)>;
// Something held by another process while the hook runs, released when dropped.
using Hold = std::function<std::shared_ptr<void>(const HomeAndOutside&)>;

struct HostileCase {
  std::string name;
  Setup setup;
  Outcome outcome;
  std::string note;                  // in stderr; empty: stderr stays empty
  std::string state = {};            // for vesk_exec_with; empty: vesk is run directly
  Setup check = {};                  // more about the home afterwards
  testkit::EnvEdits env = {};        // on top of the hook's environment
  int runs = 1;                      // stops in a row, each held to the same
  bool other_session_next = false;   // stops after the first come from the psyche's session
  Hold hold = {};
  std::string working_dir = {};      // below scratch; empty: the outside folder
  std::chrono::milliseconds limit = run_time_limit;  // past it the run counts as hung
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
      what = "file " + read_file(path);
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
  if (fs::is_regular_file(status)) return read_file(path);
  if (!fs::exists(status)) return "<none>";
  return fs::is_directory(status) ? "<folder>" : "<special>";
}

// Version-change rows of one perch's spool in the home, never read through a link.
std::size_t perch_rows(const HomeAndOutside& folders, const fs::path& perch) {
  for (const fs::path& path : {folders.veskery(), perch}) {
    if (!fs::is_directory(fs::symlink_status(path))) return 0;
  }
  if (!fs::is_regular_file(fs::symlink_status(vesk::spool_path(perch)))) return 0;
  // SQLite here would open a journal that is a FIFO and wait for a writer,
  // or write through one that is a link.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const fs::path beside = perch / (std::string("spool.db") + suffix);
    const auto status = fs::symlink_status(beside);
    if (fs::exists(status) && (!fs::is_regular_file(status) || fs::hard_link_count(beside) != 1)) {
      fs::remove(beside);
    }
  }
  return version_change_bodies(vesk::spool_path(perch)).size();
}

// Version-change rows of both perches: a notice is told once, whichever session tells it.
std::size_t home_rows(const HomeAndOutside& folders) {
  return perch_rows(folders, folders.perch()) + perch_rows(folders, folders.psyche());
}

enum class Kind { link_to_outside, fifo, folder, hard_link_to_outside };

Setup put(std::function<fs::path(const HomeAndOutside&)> place, Kind kind,
          std::function<fs::path(const HomeAndOutside&)> target = &HomeAndOutside::outside_file) {
  return [place, kind, target](const HomeAndOutside& p) {
    const fs::path path = place(p);
    fs::remove_all(path);
    switch (kind) {
      case Kind::link_to_outside:
        VESK_SKIP_WITHOUT(Capability::symbolic_links);
        fs::create_symlink(target(p), path);
        break;
      case Kind::fifo:
        VESK_SKIP_WITHOUT(Capability::fifos);
        ASSERT_EQ(make_fifo(path), 0) << path;
        break;
      case Kind::folder:
        fs::create_directory(path);
        break;
      case Kind::hard_link_to_outside:
        fs::create_hard_link(target(p), path);
        break;
    }
  };
}

Setup both(Setup first, Setup second) {
  return [first, second](const HomeAndOutside& p) {
    first(p);
    second(p);
  };
}

// The versions already equal, so the stop goes to the echo commune.
Setup settled() {
  return [](const HomeAndOutside& p) { write_file(p.sentinel(), new_sentinel); };
}

Setup read_only(std::function<fs::path(const HomeAndOutside&)> place) {
  return [place](const HomeAndOutside& p) { fs::permissions(place(p), fs::perms::owner_read | fs::perms::owner_exec); };
}

Setup write_and_search_only(std::function<fs::path(const HomeAndOutside&)> place) {
  return [place](const HomeAndOutside& p) { fs::permissions(place(p), fs::perms::owner_write | fs::perms::owner_exec); };
}

Setup made(std::function<fs::path(const HomeAndOutside&)> place) {
  return [place](const HomeAndOutside& p) { EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place(p)))) << place(p); };
}

std::function<fs::path(const HomeAndOutside&)> in_home(std::string name) {
  return [name](const HomeAndOutside& p) { return p.home / name; };
}
std::function<fs::path(const HomeAndOutside&)> in_perch(std::string name) {
  return [name](const HomeAndOutside& p) { return p.perch() / name; };
}
std::function<fs::path(const HomeAndOutside&)> in_psyche(std::string name) {
  return [name](const HomeAndOutside& p) { return p.psyche() / name; };
}

Setup no_temp_files_left = [](const HomeAndOutside& p) {
  for (const auto& entry : fs::directory_iterator(p.home)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("last-seen-version.json.tmp."))
        << entry.path();
  }
};

Setup still_a_link(std::function<fs::path(const HomeAndOutside&)> place) {
  return [place](const HomeAndOutside& p) { EXPECT_TRUE(fs::is_symlink(place(p))) << place(p); };
}

// A spool with one message in it, as a perch leaves it.
Setup spool_with_a_message(fs::path (HomeAndOutside::*perch)() const = &HomeAndOutside::perch) {
  return [perch](const HomeAndOutside& p) {
    vesk::queue_message(vesk::spool_path((p.*perch)()), "peer", "test-live", "an earlier message");
  };
}

// The same in write-ahead-log mode, whose log and index files SQLite opens beside it.
Setup wal_spool = [](const HomeAndOutside& p) {
  spool_with_a_message()(p);
  vesk::SqliteDb db = vesk::open_spool(p.spool());
  ASSERT_EQ(sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
};

// One stop as the host runs it, before the row's own.
testkit::CapturedOutput run_vesk(const HomeAndOutside& p, std::vector<std::string> args, std::string state = {}) {
  testkit::ChildCommand command = hook_idle_command(p.home);
  command.args = std::move(args);
  if (!state.empty()) run_in_state(command, state);
  return testkit::run_child(command);
}

Setup an_earlier_stop = [](const HomeAndOutside& p) {
  const testkit::CapturedOutput result = run_vesk(p, {"hook-idle"});
  ASSERT_TRUE(result.status.success()) << result.stderr_bytes;
  ASSERT_EQ(home_rows(p), 1u);
};

// A run of this process that ends at `step` as if killed there: nothing after
// the step happens, and the lock goes with it.
struct KilledHere {};
vesk::AnnounceStep kill_step;
bool kill_reached = false;

Setup killed_at(vesk::AnnounceStep step) {
  return [step](const HomeAndOutside& p) {
    ScopedEnv env;
    for (const auto& [name, value] : hook_env(p.home)) env.set(name, value);
    kill_step = step;
    kill_reached = false;
    vesk::announce_step_probe = [](vesk::AnnounceStep at) {
      if (at != kill_step) return;
      kill_reached = true;
      throw KilledHere{};
    };
    std::istringstream in{std::string(own_input)};
    std::ostringstream err;
    vesk::hook_idle(in, err);
    vesk::announce_step_probe = nullptr;
    ASSERT_TRUE(kill_reached) << err.str();
  };
}

// The sentinel put back from a backup that kept its inode, mtime and size,
// as rsync -a or tar restore it: a hard link taken before the stop.
Setup restored_after_a_stop = [](const HomeAndOutside& p) {
  const fs::path backup = p.home / "sentinel-backup";
  fs::create_hard_link(p.sentinel(), backup);
  an_earlier_stop(p);
  fs::rename(backup, p.sentinel());
};

// A sticky home of another user whose sentinel is that user's too: the
// sentinel can be read and files made beside it, but it cannot be replaced.
Setup sentinel_of_another_user = [](const HomeAndOutside& p) {
  VESK_SKIP_WITHOUT(Capability::other_users);
  if (!running_as_root()) GTEST_SKIP() << "only root can give files away";
  for (const fs::path& path : {p.home, p.sentinel()}) ASSERT_EQ(change_owner(path, 65534, 65534), 0) << path;
  fs::permissions(p.home, fs::perms::all | fs::perms::sticky_bit);
};

// Perch folders with broken records, all sorted before the live perch.
Setup unusable_perches(int count) {
  return [count](const HomeAndOutside& p) {
    for (int i = 0; i < count; ++i) {
      const fs::path dir = p.veskery() / fmt::format("broken-{:04}", i);
      fs::create_directory(dir);
      write_file(dir / "ready", "");
      write_file(dir / "info.json", "{not json");
    }
  };
}

// The lock taken by another run, for `held` or for the whole stop; that run
// may change the home before it lets go.
Hold lock_held(std::optional<std::chrono::milliseconds> held = std::nullopt, Setup before_release = {}) {
  return [held, before_release](const HomeAndOutside& p) -> std::shared_ptr<void> {
    auto lock = std::make_shared<vesk::FileLock>(p.lock(), std::chrono::milliseconds(0));
    if (!held) return lock;
    // std::thread, not std::jthread: jthread's stop state waits with a raw
    // futex syscall, which the portable build must not import.
    auto thread = std::shared_ptr<std::thread>(new std::thread([lock, held, before_release, p]() mutable {
      std::this_thread::sleep_for(*held);
      // On this thread a failure must not end the program: it fails the case.
      try {
        if (before_release) before_release(p);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      lock.reset();
    }), [](std::thread* t) {
      t->join();
      delete t;
    });
    return thread;
  };
}

// The live perch's spool in an exclusive transaction of another writer.
Hold spool_held = [](const HomeAndOutside& p) -> std::shared_ptr<void> {
  auto db = std::make_shared<vesk::SqliteDb>(vesk::open_spool(p.spool()));
  EXPECT_EQ(sqlite3_exec(db->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  return db;
};

Hold both(Hold first, Hold second) {
  return [first, second](const HomeAndOutside& p) -> std::shared_ptr<void> {
    return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(first(p), second(p));
  };
}

// The one notice counts the steps from 1.10.5.
Setup told_from_1_10_5 = [](const HomeAndOutside& p) {
  const auto bodies = version_change_bodies(p.spool());
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("<old>1.10.5</old>"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("<step_count>5</step_count>"), std::string::npos) << bodies[0];
};

Setup pending_left = [](const HomeAndOutside& p) {
  EXPECT_TRUE(fs::exists(fs::symlink_status(p.pending()))) << "the notice is no longer known as told";
};
Setup nothing_pending = [](const HomeAndOutside& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p.pending()))); };

Setup lock_readable = [](const HomeAndOutside& p) {
  EXPECT_NE(fs::status(p.lock()).permissions() & fs::perms::owner_read, fs::perms::none);
};

std::vector<HostileCase> cases() {
  const auto link = Kind::link_to_outside;
  const auto fifo = Kind::fifo;
  const auto folder = Kind::folder;
  const auto hard_link = Kind::hard_link_to_outside;
  const std::string huge_version = std::string(100'000, '1') + ".0.0";
  // The stop's deadline and room to start and end the process.
  const std::chrono::milliseconds within_the_deadline = vesk::stop_patience + process_room;
  return {
      // The sentinel and what is written beside it.
      {"sentinel_link", put(&HomeAndOutside::sentinel, link), Outcome::left_alone, "is a symbolic link"},
      {"sentinel_fifo", put(&HomeAndOutside::sentinel, fifo), Outcome::left_alone, "is a FIFO"},
      {"lock_link", put(&HomeAndOutside::lock, link), Outcome::left_alone, "is a symbolic link"},
      {"lock_fifo", put(&HomeAndOutside::lock, fifo), Outcome::left_alone, "is a FIFO"},
      {"lock_folder", put(&HomeAndOutside::lock, folder), Outcome::left_alone, "is a folder"},
      {"stale_temp_link", put(in_home("last-seen-version.json.tmp.Ab12Cd"), link), Outcome::announced, "", {},
       no_temp_files_left},
      {"stale_temp_fifo", put(in_home("last-seen-version.json.tmp.Ab12Cd"), fifo), Outcome::announced, "", {},
       no_temp_files_left},
      // The changelog only shapes the notice.
      {"changelog_link", put(&HomeAndOutside::changelog, link), Outcome::announced, "is a symbolic link"},
      {"changelog_fifo", put(&HomeAndOutside::changelog, fifo), Outcome::announced, "is a FIFO"},
      {"changelog_folder", put(&HomeAndOutside::changelog, folder), Outcome::announced, "is a folder"},
      // The registry and the perch.
      {"veskery_link", put(&HomeAndOutside::veskery, link, [](const HomeAndOutside& p) { return p.outside / "veskery"; }),
       Outcome::left_alone, "is a symbolic link"},
      {"veskery_fifo", put(&HomeAndOutside::veskery, fifo), Outcome::left_alone, "is a FIFO"},
      {"perch_link", put(&HomeAndOutside::perch, link, &HomeAndOutside::outside_perch), Outcome::left_alone,
       "skipped perch test-live: a symbolic link"},
      {"info_json_link",
       put(in_perch("info.json"), link, [](const HomeAndOutside& p) { return p.outside_perch() / "info.json"; }),
       Outcome::left_alone, "is a symbolic link"},
      {"info_json_fifo", put(in_perch("info.json"), fifo), Outcome::left_alone, "is a FIFO"},
      {"info_json_folder", put(in_perch("info.json"), folder), Outcome::left_alone, "is a folder"},
      {"ready_link", put(in_perch("ready"), link), Outcome::left_alone, "its ready is no regular file"},
      {"ready_fifo", put(in_perch("ready"), fifo), Outcome::left_alone, "its ready is no regular file"},
      {"ready_folder", put(in_perch("ready"), folder), Outcome::left_alone, "its ready is no regular file"},
      // The spool and SQLite's journal beside it.
      {"spool_link", put(&HomeAndOutside::spool, link), Outcome::left_alone, "is a symbolic link"},
      {"spool_link_to_nothing",
       put(&HomeAndOutside::spool, link, [](const HomeAndOutside& p) { return p.outside / "spool.db"; }), Outcome::left_alone,
       "is a symbolic link"},
      {"spool_fifo", put(&HomeAndOutside::spool, fifo), Outcome::left_alone, "is a FIFO"},
      {"journal_link", both(spool_with_a_message(), put(in_perch("spool.db-journal"), link)),
       Outcome::left_alone, "spool.db-journal is a symbolic link"},
      {"journal_fifo", both(spool_with_a_message(), put(in_perch("spool.db-journal"), fifo)),
       Outcome::left_alone, "spool.db-journal is a FIFO"},
      // The echo commune's marker in the psyche perch.
      {"more_done_link", both(settled(), put(in_psyche(".more-done"), link)), Outcome::settled,
       "no echo commune: ", {}, still_a_link(in_psyche(".more-done"))},
      {"more_done_link_to_nothing",
       both(settled(), put(in_psyche(".more-done"), link, [](const HomeAndOutside& p) { return p.outside / "made"; })),
       Outcome::settled, "is a symbolic link"},
      {"more_done_fifo", both(settled(), put(in_psyche(".more-done"), fifo)), Outcome::settled, "is a FIFO"},
      {"more_done_folder", both(settled(), put(in_psyche(".more-done"), folder)), Outcome::settled, "is a folder"},
      {"more_done_not_creatable", both(settled(), read_only(&HomeAndOutside::psyche)), Outcome::settled,
       ".more-done: Permission denied", "file-modes"},
      {"psyche_link", both(settled(), put(&HomeAndOutside::psyche, link, &HomeAndOutside::outside_perch)), Outcome::settled,
       "no echo commune: "},
      // The marker needs only to be made there: a psyche perch that cannot be listed still gets it.
      {"psyche_unreadable", both(settled(), write_and_search_only(&HomeAndOutside::psyche)), Outcome::settled, "",
       "file-modes", made(in_psyche(".more-done"))},
      // A home that cannot take the new sentinel queues nothing, stop after stop.
      {"read_only_home",
       both([](const HomeAndOutside& p) { write_file(p.lock(), ""); }, read_only(&HomeAndOutside::home)), Outcome::left_alone,
       "nothing queued", "file-modes", no_temp_files_left, {}, 2},
      {"read_only_home_without_lock", read_only(&HomeAndOutside::home), Outcome::left_alone,
       "leaving the sentinel alone", "file-modes", {}, {}, 2},
      {"disk_full", {}, Outcome::left_alone, "File too large; nothing queued", "file-size=8", no_temp_files_left,
       {}, 2},
      // Notes nobody can read are dropped; the work is done all the same.
      {"stderr_broken", [](const HomeAndOutside& p) { write_file(p.sentinel(), "{not json"); }, Outcome::reset, "",
       "stderr-broken"},
      {"stderr_closed", [](const HomeAndOutside& p) { write_file(p.sentinel(), "{not json"); }, Outcome::reset, "",
       "stderr-closed"},
      // No stdin at all reads as an empty input, not as the first file the stop opens.
      {"stdin_closed", {}, Outcome::left_alone, "hook input is empty", "stdin-closed"},
      // No home: nothing written anywhere, the working directory included.
      {"no_home", {}, Outcome::left_alone, std::string(no_home_note), {}, {}, home_variables(std::nullopt)},
      {"home_variables_empty", {}, Outcome::left_alone, std::string(no_home_note), {}, {}, home_variables("")},
      // A home not made yet holds no perch either, so there is nothing to tell; one that
      // cannot be opened is said.
      {"home_absent", [](const HomeAndOutside& p) { fs::remove_all(p.home); }, Outcome::left_alone, ""},
      {"home_is_a_file",
       [](const HomeAndOutside& p) {
         fs::remove_all(p.home);
         write_file(p.home, "not a folder");
       },
       Outcome::left_alone, "home is a file, not a folder; nothing done"},
      // A hard link at a file written would carry the write to its other name.
      {"sentinel_hard_link",
       [](const HomeAndOutside& p) { fs::create_hard_link(p.sentinel(), p.outside / "sentinel-copy"); },
       Outcome::announced, ""},
      {"stale_temp_hard_link", put(in_home("last-seen-version.json.tmp.Ab12Cd"), hard_link),
       Outcome::announced, "", {}, no_temp_files_left},
      {"lock_hard_link", put(&HomeAndOutside::lock, hard_link), Outcome::left_alone, "has 2 hard links"},
      {"spool_hard_link", put(&HomeAndOutside::spool, hard_link), Outcome::left_alone, "spool.db has 2 hard links"},
      {"journal_hard_link", both(spool_with_a_message(), put(in_perch("spool.db-journal"), hard_link)),
       Outcome::left_alone, "spool.db-journal has 2 hard links"},
      {"wal_hard_link", both(wal_spool, put(in_perch("spool.db-wal"), hard_link)), Outcome::left_alone,
       "spool.db-wal has 2 hard links"},
      {"wal_index_hard_link", both(wal_spool, put(in_perch("spool.db-shm"), hard_link)), Outcome::left_alone,
       "spool.db-shm has 2 hard links"},
      {"more_done_hard_link", both(settled(), put(in_psyche(".more-done"), hard_link)), Outcome::settled,
       ".more-done has 2 hard links"},
      // A run that died at a step between recording and settling the notice;
      // the next stop comes from the other session, and the change is told once.
      {"killed_after_pending_recorded", killed_at(vesk::AnnounceStep::pending_recorded), Outcome::announced, "",
       {}, nothing_pending, {}, 2, true},
#ifndef _WIN32
      // The registry gone while the next stop waited for the lock: the notice
      // never reached a perch, so it is not taken for told. (Windows keeps a
      // folder that the waiting stop holds open.)
      {"registry_gone_after_pending_recorded", killed_at(vesk::AnnounceStep::pending_recorded), Outcome::left_alone,
       "could not queue the version notice for perch test-live", {}, pending_left, {}, 1, false,
       lock_held(vesk::stop_patience / 2,
                 [](const HomeAndOutside& p) {
                   std::error_code error;
                   fs::remove_all(p.veskery(), error);
                   EXPECT_FALSE(error) << error.message();
                 })},
#endif
      {"killed_after_queueing", killed_at(vesk::AnnounceStep::queued), Outcome::announced, "", {},
       nothing_pending, {}, 2, true},
      {"killed_after_the_rewrite", killed_at(vesk::AnnounceStep::sentinel_rewritten), Outcome::announced, "",
       {}, {}, {}, 2, true},
      // Put back by a restore, the old version is a change to tell again, once.
      {"sentinel_restored_with_its_inode_and_mtime", restored_after_a_stop, Outcome::announced_again, "", {},
       nothing_pending, {}, 2, true},
      // A sentinel that cannot be replaced: told once, and said so, at every stop of every session.
      {"sentinel_rename_refused", sentinel_of_another_user, Outcome::told_unrecorded,
       "is queued and is not queued again", "file-modes", pending_left, {}, 2, true},
      // Nothing the stop needs beyond its home: a lock made under any umask, any working folder.
      {"lock_made_under_umask_0222",
       [](const HomeAndOutside& p) {
         ASSERT_EQ(run_vesk(p, {"version-remind", "1.10.9"}, "umask=0222").status.code, 0);
       },
       Outcome::announced, "", "file-modes", lock_readable},
      {"working_folder_unsearchable",
       [](const HomeAndOutside& p) {
         fs::create_directory(p.scratch / "closed");
         fs::permissions(p.scratch / "closed", fs::perms::none);
       },
       Outcome::announced, "", "file-modes", {}, {}, 1, false, {}, "closed"},
      // Held elsewhere: the stop gives up within its deadline and the change waits.
      {"lock_held_elsewhere", {}, Outcome::left_alone, "stayed locked by another run", {}, {}, {}, 1, false,
       lock_held(), {}, within_the_deadline},
      // A reminder rewrote the sentinel while the stop waited: the notice counts from there.
      {"sentinel_rewritten_while_the_lock_was_held", {}, Outcome::announced, "", {}, told_from_1_10_5, {}, 1, false,
       lock_held(vesk::stop_patience / 8,
                 [](const HomeAndOutside& p) { write_file(p.sentinel(), R"({"version":"1.10.5"})"); })},
      {"spool_held_elsewhere", spool_with_a_message(), Outcome::left_alone, "database is locked", {}, {}, {}, 1,
       false, spool_held, {}, within_the_deadline},
      {"lock_then_spool_held_elsewhere", spool_with_a_message(), Outcome::left_alone, "database is locked", {},
       {}, {}, 1, false, both(lock_held(vesk::stop_patience / 2), spool_held), {}, within_the_deadline},
      // Bounds: a registry full of junk, a version no sentinel can hold.
      {"many_unusable_perches", unusable_perches(2000), Outcome::announced, "1,997 more unusable perch folders"},
      {"running_version_huge", {}, Outcome::left_alone, "is too long: the sentinel holds at most 65536 bytes",
       {}, {}, {{"KOV_OVERRIDE_PKG_VERSION", huge_version}}},
  };
}

class HostileHomeTest : public TempDirTest, public testing::WithParamInterface<HostileCase> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    folders_ = {home_ / "home", outside_.path(), home_ / "scratch"};
    fs::create_directory(folders_.home);
    fs::create_directory(folders_.scratch);
    register_perch(folders_.home, {"test-live", "test-session", "live"});
    register_perch(folders_.home, {"test-live-psyche", "test-session-psyche", "psyche"});
    fixtures::write_changelog(folders_.home);
    write_file(folders_.sentinel(), old_sentinel);
    // What links point at: a file, and a perch as good as the home's own.
    write_file(folders_.outside_file(), "not vesk's\n");
    register_perch(folders_.outside, {"test-live", "test-session", "live"});
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(folders_.home, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::permissions(folders_.psyche(), fs::perms::owner_all, fs::perm_options::add, ignored);
    TempDirTest::TearDown();
  }

  testkit::ChildCommand command_for(const HostileCase& c, int run) {
    testkit::ChildCommand command =
        hook_idle_command(folders_.home, run > 0 && c.other_session_next ? psyche_input : own_input);
    for (const auto& edit : c.env) command.env_edits.push_back(edit);
    command.time_limit = c.limit;
    // Started in the outside folder: a run without home must not write there either.
    command.working_dir = c.working_dir.empty() ? folders_.outside : folders_.scratch / c.working_dir;
    if (!c.state.empty()) run_in_state(command, c.state);
    return command;
  }

  testkit::TempDir outside_{"vesk-outside"};
  HomeAndOutside folders_;
};

TEST_P(HostileHomeTest, EndsQuietlyAndWritesNothingOutsideTheHome) {
  const HostileCase& c = GetParam();
  if (!c.state.empty()) VESK_SKIP_WITHOUT(Capability::process_states);
  if (needs_long_arguments(command_for(c, 0))) VESK_SKIP_WITHOUT(Capability::long_arguments);
  if (c.setup) c.setup(folders_);
  if (IsSkipped() || HasFatalFailure()) return;
  const auto outside_before = snapshot(folders_.outside);
  const std::string sentinel_before = place_state(folders_.sentinel());
  // Read only where the setup told already: reading clears what SQLite must not meet.
  const std::size_t rows_before = c.outcome == Outcome::announced_again ? home_rows(folders_) : 0;

  for (int run = 0; run < c.runs; ++run) {
    SCOPED_TRACE("stop " + std::to_string(run + 1));
    std::shared_ptr<void> held = c.hold ? c.hold(folders_) : nullptr;
    const testkit::CapturedOutput result = testkit::run_child(command_for(c, run));
    held.reset();
    if (result.status.code == 77 && !c.state.empty()) GTEST_SKIP() << "cannot make the state " << c.state;
    EXPECT_FALSE(result.timed_out) << "the run hung";
    EXPECT_TRUE(result.status.success()) << result.status.describe() << "\n" << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, "");
    if (c.note.empty()) {
      EXPECT_EQ(result.stderr_bytes, "");
    } else {
      EXPECT_NE(result.stderr_bytes.find(c.note), std::string::npos) << result.stderr_bytes;
    }
    // A few short lines at most, whatever the home holds.
    EXPECT_LE(std::count(result.stderr_bytes.begin(), result.stderr_bytes.end(), '\n'), 4) << result.stderr_bytes;
    EXPECT_LE(result.stderr_bytes.size(), 2048u) << result.stderr_bytes.substr(0, 2048);
  }

  EXPECT_EQ(snapshot(folders_.outside), outside_before);
  switch (c.outcome) {
    case Outcome::announced:
      EXPECT_EQ(place_state(folders_.sentinel()), new_sentinel);
      EXPECT_EQ(home_rows(folders_), 1u);
      break;
    case Outcome::announced_again:
      EXPECT_EQ(place_state(folders_.sentinel()), new_sentinel);
      EXPECT_EQ(rows_before, 1u);
      EXPECT_EQ(home_rows(folders_), 2u);
      break;
    case Outcome::told_unrecorded:
      EXPECT_EQ(place_state(folders_.sentinel()), sentinel_before);
      EXPECT_EQ(home_rows(folders_), 1u);
      break;
    case Outcome::left_alone:
    case Outcome::settled:
      EXPECT_EQ(place_state(folders_.sentinel()), sentinel_before);
      EXPECT_EQ(home_rows(folders_), 0u);
      break;
    case Outcome::reset:
      EXPECT_EQ(place_state(folders_.sentinel()), new_sentinel);
      EXPECT_EQ(home_rows(folders_), 0u);
      break;
  }
  if (c.check) c.check(folders_);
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, vesk::stop_patience + std::chrono::seconds(5));
  EXPECT_NE(err_.str().find("hook input did not end within"), std::string::npos) << err_.str();
  EXPECT_EQ(sentinel(), old_sentinel);
  EXPECT_EQ(version_change_rows_in_home(home_), 0u);
}

// A stdin that fails to read (here a file open only for writing) is said as
// such, at once: it is no input that never ended.
TEST_F(HookIdleTest, StdinThatCannotBeReadIsSaid) {
  register_perch(home_, {"test-vesk", "test-session"});
  seed_sentinel(old_sentinel);
  const fs::path write_only = home_ / "write-only";
  const testkit::UniqueFd stdin_fd(::open(write_only.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(stdin_fd) << write_only;

  EXPECT_EQ(vesk::hook_idle(stdin_fd.get(), err_), 0);
  EXPECT_NE(err_.str().find("cannot read the hook input"), std::string::npos) << err_.str();
  EXPECT_EQ(err_.str().find("did not end"), std::string::npos) << err_.str();
  EXPECT_EQ(sentinel(), old_sentinel);
  EXPECT_EQ(version_change_rows_in_home(home_), 0u);
}

// A perch folder swapped for a link after it was resolved still gets the
// notice itself; the link's target gets nothing.
TEST_F(HookIdleTest, PerchSwappedForALinkAfterResolutionKeepsTheWrite) {
  VESK_SKIP_WITHOUT(Capability::symbolic_links);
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

}  // namespace
