// What Windows itself can do to a home while vesk.exe runs: a read-only
// file, a file another program holds open without sharing, and a reparse
// point (junction or symbolic link) where a file or folder should be. Every
// row runs the built vesk.exe and checks that the stop exits 0 and prints
// nothing, says what it met, and loses nothing: the sentinel's bytes and the
// spool's rows are as before, or the change is told once in all; and that
// nothing outside the home changed. Wine 8 makes no reparse point
// (CreateSymbolicLinkW reports success and makes nothing, and
// FSCTL_SET_REPARSE_POINT is not supported) and, run as root, lets a
// read-only file be written: those rows skip there with that reason.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../hook_idle_fixture.hpp"
#include "file_at.hpp"
#include "spool.hpp"
#include "testkit/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vesk::test_support;

enum class Hazard {
  read_only,        // the read-only attribute
  write_protected,  // the same, where it refuses writes (Wine run as root does not)
  held_unshared,
  junction,
  symbolic_link,
};

struct HazardCase {
  std::string name;
  std::vector<std::string> args;  // the vesk command
  Hazard hazard;
  std::function<fs::path(const fs::path& home)> place;
  // Where a system may do either of two sound things, both are listed:
  // Windows refuses to replace a read-only file, Wine replaces it as POSIX does.
  std::vector<int> exit_codes;
  std::optional<std::string> note;      // in stderr; empty: stderr stays empty; nothing: not looked at
  std::vector<std::string_view> sentinels;  // the sentinel's bytes afterwards
  std::size_t rows;                     // version-change rows in the home afterwards
  int runs = 1;                         // stops in a row, each held to the same
};

template <typename T>
bool one_of(const std::vector<T>& allowed, const T& value) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

void PrintTo(const HazardCase& c, std::ostream* os) { *os << c.name; }

fs::path sentinel_of(const fs::path& home) { return vesk::sentinel_path(home); }
fs::path changelog_of(const fs::path& home) { return home / "CHANGELOG.md"; }
fs::path lock_of(const fs::path& home) { return vesk::sentinel_lock_path(home); }
fs::path veskery_of(const fs::path& home) { return home / "veskery"; }
fs::path spool_of(const fs::path& home) { return fixtures::spool_db_path(home, "test-vesk"); }

std::string win32_error(DWORD error) { return "Win32 error " + std::to_string(error); }

// A handle of ours, closed when the row's run is over.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using Held = std::unique_ptr<void, HandleCloser>;

// Why `path` is no reparse point, or nothing when it is one.
std::optional<std::string> not_a_reparse_point(const fs::path& path, std::string_view made_by) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::nullopt;
  return std::string(made_by) + " reported success but made no reparse point here (" +
         (attributes == INVALID_FILE_ATTRIBUTES ? win32_error(::GetLastError()) : "a plain entry") + ")";
}

// A junction at `path` (a new folder) to `target`; why not, when it cannot be made.
std::optional<std::string> make_junction(const fs::path& path, const fs::path& target) {
  if (const auto error = testkit::make_directory_link(target, path)) return "no junction made: " + error.message();
  return not_a_reparse_point(path, "FSCTL_SET_REPARSE_POINT");
}

// A symbolic link at `path` to `target`; why not, when it cannot be made.
std::optional<std::string> make_symbolic_link(const fs::path& path, const fs::path& target, bool folder) {
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(path.c_str(), target.c_str(), flags)) {
    return "CreateSymbolicLinkW failed: " + win32_error(::GetLastError());
  }
  return not_a_reparse_point(path, "CreateSymbolicLinkW");
}

class HazardTest : public TempDirTest, public testing::WithParamInterface<HazardCase> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = home_ / "home";
    fs::create_directory(home_);
    register_perch(home_, {"test-vesk", "test-session"});
    fixtures::write_changelog(home_);
    write_file(sentinel_of(home_), old_sentinel);
    // Every place a row spoils is there: a spool with an earlier message, a lock.
    vesk::queue_message(spool_of(home_), "peer", "test-vesk", "an earlier message");
    write_file(lock_of(home_), "");
    // What a link or junction points at: a home as good as ours.
    register_perch(outside_.path(), {"test-vesk", "test-session"});
    write_file(sentinel_of(outside_.path()), old_sentinel);
  }
  void TearDown() override {
    held_.reset();
    for (const fs::path& path : {sentinel_of(home_), changelog_of(home_), spool_of(home_)}) {
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    TempDirTest::TearDown();
  }

  // Puts the row's hazard in place; skips the row where this system cannot make it.
  void make_hazard(const HazardCase& c) {
    const fs::path place = c.place(home_);
    const fs::path outside_place = outside_.path() / fs::relative(place, home_);
    switch (c.hazard) {
      case Hazard::read_only:
      case Hazard::write_protected: {
        ASSERT_TRUE(::SetFileAttributesW(place.c_str(), FILE_ATTRIBUTE_READONLY)) << win32_error(::GetLastError());
        if (c.hazard == Hazard::read_only) return;
        const Held writer(::CreateFileW(place.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (writer.get() != INVALID_HANDLE_VALUE) {
          GTEST_SKIP() << "the read-only attribute does not refuse writes here (Wine run as root)";
        }
        return;
      }
      case Hazard::held_unshared:
        held_.reset(::CreateFileW(place.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
        ASSERT_NE(held_.get(), INVALID_HANDLE_VALUE) << place << ": " << win32_error(::GetLastError());
        return;
      case Hazard::junction:
      case Hazard::symbolic_link: {
        const bool folder = fs::is_directory(place);
        fs::remove_all(place);
        const std::optional<std::string> why = c.hazard == Hazard::junction
                                                   ? make_junction(place, outside_place)
                                                   : make_symbolic_link(place, outside_place, folder);
        if (why) GTEST_SKIP() << *why;
        return;
      }
    }
  }

  testkit::TempDir outside_{"vesk-outside"};
  Held held_;
};

TEST_P(HazardTest, ExitsAsItShouldSaysWhyAndLosesNothing) {
  const HazardCase& c = GetParam();
  make_hazard(c);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string outside_sentinel = read_file(sentinel_of(outside_.path()));

  for (int run = 0; run < c.runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    testkit::ChildCommand command = hook_idle_command(home_);
    command.args = c.args;
    const testkit::CapturedOutput result = testkit::run_child(command);
    EXPECT_FALSE(result.timed_out) << "the run hung";
    EXPECT_TRUE(one_of(c.exit_codes, result.status.code_or_minus_one())) << result.status.describe() << "\n" << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, "");
    if (c.note && c.note->empty()) {
      EXPECT_EQ(result.stderr_bytes, "");
    } else if (c.note) {
      EXPECT_NE(result.stderr_bytes.find(*c.note), std::string::npos) << result.stderr_bytes;
    }
  }
  held_.reset();

  const std::string sentinel = read_file(sentinel_of(home_));
  EXPECT_TRUE(one_of(c.sentinels, std::string_view(sentinel))) << sentinel;
  EXPECT_EQ(version_change_rows_in_home(home_), c.rows);
  // Nothing went through a link or junction.
  EXPECT_EQ(read_file(sentinel_of(outside_.path())), outside_sentinel);
  EXPECT_EQ(version_change_rows_in_home(outside_.path()), 0u);
}

std::vector<HazardCase> cases() {
  const std::vector<std::string> hook = {"hook-idle"};
  const auto read_only = Hazard::read_only;
  const auto held = Hazard::held_unshared;
  const std::vector<int> ok = {0};
  const std::vector<int> refused = {1};
  const std::vector<std::string_view> old_only = {old_sentinel};
  const std::vector<std::string_view> new_only = {new_sentinel};
  const std::string ends_alone = "Permission denied; leaving the sentinel alone";
  return {
      // Read-only files are read as usual; replacing one Windows refuses and
      // Wine allows: told once either way.
      {"sentinel_read_only", hook, read_only, sentinel_of, ok, std::nullopt, {old_sentinel, new_sentinel}, 1, 2},
      {"changelog_read_only", hook, read_only, changelog_of, ok, "", new_only, 1},
      {"spool_read_only", hook, Hazard::write_protected, spool_of, ok, "readonly database", old_only, 0},
      {"remind_sentinel_read_only", {"version-remind", "1.10.8"}, read_only, sentinel_of, {0, 1}, std::nullopt,
       {old_sentinel, R"({"version":"1.10.8"})"}, 0},
      // Held open by another program that shares nothing.
      {"sentinel_held", hook, held, sentinel_of, ok, "last-seen-version.json: " + ends_alone, old_only, 0},
      {"changelog_held", hook, held, changelog_of, ok, "CHANGELOG.md: Permission denied; counting the update as one release",
       new_only, 1},
      {"lock_held", hook, held, lock_of, ok, ".last-seen-version.lock: " + ends_alone, old_only, 0},
      {"spool_held", hook, held, spool_of, ok, "spool.db: Permission denied; it comes at the next stop", old_only, 0},
      {"remind_sentinel_held", {"version-remind", "1.10.8"}, held, sentinel_of, refused,
       "cannot replace", old_only, 0},
      // Reparse points where the home's own files and folders should be.
      {"veskery_junction", hook, Hazard::junction, veskery_of, ok, "is a symbolic link", old_only, 0},
      {"sentinel_symbolic_link", hook, Hazard::symbolic_link, sentinel_of, ok, "is a symbolic link", old_only, 0},
      {"veskery_symbolic_link", hook, Hazard::symbolic_link, veskery_of, ok, "is a symbolic link", old_only, 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, HazardTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<HazardCase>& row) { return row.param.name; });

}  // namespace
