#include "file_lock.hpp"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using FileLockTest = vesk::test_support::TempDirTest;

// flock locks belong to an open file, so a second lock in this same process
// stands for another run.
TEST_F(FileLockTest, ExcludesASecondHolderUntilReleased) {
  const fs::path path = home_ / "x.lock";
  {
    const vesk::FileLock first(path, 0ms);
    EXPECT_THROW(vesk::FileLock(path, 30ms), std::runtime_error);
  }
  EXPECT_NO_THROW(vesk::FileLock(path, 0ms));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileLockTest, RefusesALinkOrAMissingFolder) {
  fs::create_symlink(home_ / "elsewhere", home_ / "x.lock");
  EXPECT_THROW(vesk::FileLock(home_ / "x.lock", 0ms), std::system_error);
  EXPECT_FALSE(fs::exists(home_ / "elsewhere"));
  EXPECT_THROW(vesk::FileLock(home_ / "missing" / "x.lock", 0ms), std::system_error);
}

}  // namespace
