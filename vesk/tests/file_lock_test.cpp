#include "file_lock.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::test_support::Capability;
using FileLockTest = vesk::test_support::TempDirTest;

// flock locks belong to an open file, so a second lock in this same process
// stands for another run.
TEST_F(FileLockTest, ExcludesASecondHolderUntilReleased) {
  const fs::path path = home_ / "x.lock";
  {
    const vesk::FileLock first(path, 0ms);
    // `first` lives to the end of this block, so the 30 ms run out with the lock still held.
    EXPECT_THROW(vesk::FileLock(path, 30ms), std::runtime_error);
  }
  EXPECT_NO_THROW(vesk::FileLock(path, 0ms));
}

TEST_F(FileLockTest, IsPrivateToItsOwner) {
  VESK_SKIP_WITHOUT(Capability::file_modes);
  const fs::path path = home_ / "x.lock";
  { const vesk::FileLock lock(path, 0ms); }
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

#ifndef _WIN32
// Made under a umask that leaves no read bit, the lock is given its owner's
// read and write back, so a later run can open it; one that has its read
// bit keeps its mode.
struct LockModeCase {
  const char* description;
  mode_t umask;
  std::optional<fs::perms> before;  // an existing lock's mode; nothing: none yet
  fs::perms after;
};

void PrintTo(const LockModeCase& c, std::ostream* os) { *os << c.description; }

class LockModeTest : public vesk::test_support::TempDirTest, public testing::WithParamInterface<LockModeCase> {};

TEST_P(LockModeTest, OwnerCanReadItAfterwards) {
  VESK_SKIP_WITHOUT(Capability::file_modes);
  const LockModeCase& c = GetParam();
  const fs::path path = home_ / "x.lock";
  if (c.before) {
    { const vesk::FileLock made(path, 0ms); }
    fs::permissions(path, *c.before);
  }
  const mode_t saved = ::umask(c.umask);
  try {
    const vesk::FileLock lock(path, 0ms);
  } catch (...) {
    ::umask(saved);
    throw;
  }
  ::umask(saved);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LockModeTest,
    testing::Values(LockModeCase{"made under umask 0777", 0777, std::nullopt,
                                 fs::perms::owner_read | fs::perms::owner_write},
                    LockModeCase{"made under umask 0277", 0277, std::nullopt, fs::perms::owner_read},
                    LockModeCase{"already read-only", 0022, fs::perms::owner_read, fs::perms::owner_read}));
#endif

TEST_F(FileLockTest, RefusesALink) {
  VESK_SKIP_WITHOUT(Capability::symbolic_links);
  // The link dangles, so creating the lock through it would leave a new file at `elsewhere`.
  fs::create_symlink(home_ / "elsewhere", home_ / "x.lock");
  EXPECT_THROW(vesk::FileLock(home_ / "x.lock", 0ms), std::system_error);
  EXPECT_FALSE(fs::exists(home_ / "elsewhere"));
}

TEST_F(FileLockTest, RefusesAMissingFolder) {
  EXPECT_THROW(vesk::FileLock(home_ / "missing" / "x.lock", 0ms), std::system_error);
}

}  // namespace
