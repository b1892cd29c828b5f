// The one listing helper: every listing of a held folder starts from its
// beginning, and one that fails says why instead of reading as empty.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/list_dir.hpp"
#include "platform/unique_fd.hpp"
#include "testkit/temp_dir.hpp"

namespace {

std::vector<std::string> sorted_names(const platform::DirListing& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ListDir, EveryListingOfAHeldFolderReadsItFromTheStart) {
  const testkit::TempDir dir("platform-list");
  std::ofstream(dir.path() / "a") << "x";
  std::filesystem::create_directory(dir.path() / "b");
  std::filesystem::create_symlink("a", dir.path() / "c");
  const platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (int round = 1; round <= 3; ++round) {
    const platform::DirListing listing = platform::list_dir(folder.get());
    EXPECT_TRUE(listing.opened) << "round " << round;
    EXPECT_EQ(listing.error, 0) << "round " << round;
    EXPECT_EQ(sorted_names(listing), (std::vector<std::string>{"a", "b", "c"})) << "round " << round;
  }
  for (const auto& entry : platform::list_dir(folder.get()).entries) {
    const auto expected = entry.name == "a"   ? platform::EntryKind::file
                          : entry.name == "b" ? platform::EntryKind::folder
                                              : platform::EntryKind::link;
    EXPECT_EQ(entry.type, expected) << entry.name;
  }
}

TEST(ListDir, AFolderThatCannotBeListedSaysWhy) {
  const testkit::TempDir dir("platform-list");
  std::ofstream(dir.path() / "file") << "x";
  const platform::UniqueFd file(::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  const platform::DirListing listing = platform::list_dir(file.get());
  EXPECT_FALSE(listing.opened);
  EXPECT_EQ(listing.error, ENOTDIR);
  EXPECT_EQ(platform::list_dir(-1).error, EBADF);
}

}  // namespace
