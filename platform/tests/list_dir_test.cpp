// The one listing helper: every listing of a held folder starts from its
// beginning, and one that fails says why instead of reading as empty.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "held_folder.hpp"
#include "platform/list_dir.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using platform_tests::hold_folder;

// Sorts because a system promises no order for a folder's entries; the tests can then compare
// whole lists, and a missing, extra or doubled name shows.
std::vector<std::string> sorted_names(const platform::DirListing& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

// One handle serves all the listings. A folder's read position belongs to the open handle, so a
// listing that went on from where the last one stopped would come back short or empty in round 2.
TEST(ListDir, EveryListingOfAHeldFolderReadsItFromTheStart) {
  const testkit::TempDir dir("platform-list");
  std::ofstream(dir.path() / "a") << "x";
  std::filesystem::create_directory(dir.path() / "b");
  std::vector<std::string> expected{"a", "b"};
  // An error code tests false on success, so "c" is expected only if the link was made. Appending
  // it last keeps the list in sorted order.
  if (!testkit::make_directory_link(dir.path() / "b", dir.path() / "c")) expected.emplace_back("c");
  const auto folder = hold_folder(dir.path());
  ASSERT_TRUE(folder);
  for (int round = 1; round <= 3; ++round) {
    const platform::DirListing listing = platform::list_dir(folder.get());
    EXPECT_TRUE(listing.opened) << "round " << round;
    EXPECT_EQ(listing.error, 0) << "round " << round;
    EXPECT_EQ(sorted_names(listing), expected) << "round " << round;
  }
  // A fourth listing through the same handle, now for the types. The loop keeps the temporary
  // listing alive while it walks its entries.
  for (const auto& entry : platform::list_dir(folder.get()).entries) {
    // "c" leads to a folder but must be reported as a link: the type is that of the entry itself,
    // not of its target.
    const auto kind = entry.name == "a"   ? platform::EntryKind::file
                      : entry.name == "b" ? platform::EntryKind::folder
                                          : platform::EntryKind::link;
    EXPECT_EQ(entry.type, kind) << entry.name;
  }
}

#ifdef _WIN32
// Through the handle a name is given as the system has it, with the index
// that tells the file.
TEST(ListDir, GivesEachNameAsTheSystemHasItWithItsFileIndex) {
  const testkit::TempDir dir("platform-list");
  std::ofstream(dir.path() / L"gr\u00fc\u00df") << "x";
  const auto folder = hold_folder(dir.path());
  ASSERT_TRUE(folder);
  const platform::DirListing listing = platform::list_dir(folder.get());
  ASSERT_EQ(listing.entries.size(), 1U);
  EXPECT_EQ(listing.entries[0].native_name, L"gr\u00fc\u00df");
  EXPECT_EQ(listing.entries[0].name, "gr\u00fc\u00df");
  platform::UniqueHandle file;
  // Opening the entry by its listed name gives a second source for the index, read from the file's
  // own handle.
  ASSERT_EQ(platform::open_entry_at(folder.get(), listing.entries[0].native_name, platform::inspect_entry, file), 0U);
  platform::EntryStatus status;
  ASSERT_EQ(platform::entry_status(file.get(), status), 0U);
  EXPECT_EQ(listing.entries[0].file_index, status.identity.index);
}
#endif

TEST(ListDir, AFolderThatCannotBeListedSaysWhy) {
  const testkit::TempDir dir("platform-list");
  std::ofstream(dir.path() / "file") << "x";
#ifdef _WIN32
  platform::UniqueHandle file;
  // Opening a plain file this way succeeds, so the failure checked below comes from the listing.
  ASSERT_EQ(platform::open_folder(dir.path() / "file", platform::remove_entry, false, file), 0U);
  const platform::DirListing listing = platform::list_dir(file.get());
  EXPECT_NE(listing.win32_error, 0U);
  EXPECT_NE(listing.error, 0);
#else
  // Opened without O_DIRECTORY, which hold_folder passes and which would already fail here with
  // ENOTDIR.
  const platform::UniqueFd file(::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  const platform::DirListing listing = platform::list_dir(file.get());
  EXPECT_EQ(listing.error, ENOTDIR);
  EXPECT_EQ(platform::list_dir(-1).error, EBADF);
#endif
  EXPECT_FALSE(listing.opened);
}

}  // namespace
