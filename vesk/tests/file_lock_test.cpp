/*
 * Takes file locks on real files in the test's own folder and checks four rules: one holder at a
 * time, a file that its owner alone can read and write, no following of a link, and an error where
 * the folder is missing.
 */
#include "file_lock.hpp"

#include <chrono>
#include <stdexcept>
#include <system_error>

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
