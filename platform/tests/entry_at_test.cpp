// Entries opened relative to a held folder as themselves: what a name is
// comes from the entry, a link is never gone through, and a removal goes
// through the entry it names.
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "held_folder.hpp"
#include "platform/entry_at.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform_tests::hold_folder;

#ifdef _WIN32
using Entry = platform::UniqueHandle;
// What open_at gives for a name that is not there. Both platforms' codes are held as unsigned
// long, so one expectation serves both.
constexpr unsigned long absent = ERROR_FILE_NOT_FOUND;
// The entry is opened with remove_entry access because the tests later hand this same handle to
// delete_entry.
unsigned long open_at(const platform_tests::HeldFolder& folder, const fs::path& name, Entry& entry) {
  return platform::open_entry_at(folder.get(), name.native(), platform::remove_entry, entry);
}
#else
using Entry = platform::UniqueFd;
constexpr unsigned long absent = ENOENT;
// The descriptor is only for reading status. Removal here goes by the folder and the name, so it
// needs no right from this open.
unsigned long open_at(const platform_tests::HeldFolder& folder, const fs::path& name, Entry& entry) {
  return static_cast<unsigned long>(platform::open_entry_at(folder.get(), name.c_str(), O_RDONLY, entry));
}
#endif

// A held folder with a file and a folder in it.
class EntryAtTest : public testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, closed at the end of this statement, so no handle of the test's
    // own stays on the file when it is opened or removed later.
    std::ofstream(dir.path() / "file") << "x";
    fs::create_directory(dir.path() / "folder");
    folder = hold_folder(dir.path());
    ASSERT_TRUE(folder);
  }

  // Declared before the held folder, so destroyed after it: the hold on the directory is released
  // before the TempDir's destructor runs.
  const testkit::TempDir dir{"platform-entry"};
  platform_tests::HeldFolder folder;
};

TEST_F(EntryAtTest, AnEntryIsOpenedAsItselfAndToldByItsIdentity) {
  Entry file;
  Entry inner;
  ASSERT_EQ(open_at(folder, "file", file), 0U);
  ASSERT_EQ(open_at(folder, "folder", inner), 0U);
  platform::EntryStatus file_status;
  platform::EntryStatus folder_status;
  ASSERT_EQ(platform::entry_status(file.get(), file_status), 0);
  ASSERT_EQ(platform::entry_status(inner.get(), folder_status), 0);
  EXPECT_FALSE(file_status.folder);
  EXPECT_FALSE(file_status.link);
  EXPECT_TRUE(folder_status.folder);
  EXPECT_NE(file_status.identity, folder_status.identity);
  // The first handle is still open here, so the equal identity below belongs to the file and not
  // to one particular opening of it.
  Entry again;
  ASSERT_EQ(open_at(folder, "file", again), 0U);
  platform::EntryStatus again_status;
  ASSERT_EQ(platform::entry_status(again.get(), again_status), 0);
  EXPECT_EQ(again_status.identity, file_status.identity);
  Entry none;
  // A failed open must also leave the entry empty, so that a caller cannot take it for an opened
  // one.
  EXPECT_EQ(open_at(folder, "absent", none), absent);
  EXPECT_FALSE(none);
}

// A link to a folder outside is opened, judged and removed as itself; what
// it points to stays whole.
TEST(EntryAt, ALinkIsNeverGoneThroughAndGoesAsItself) {
  const testkit::TempDir dir("platform-entry");
  const testkit::TempDir outside("platform-outside");
  std::ofstream(outside.path() / "kept") << "x";
  if (const std::error_code made = testkit::make_directory_link(outside.path(), dir.path() / "link")) {
    GTEST_SKIP() << "this system makes no link to a folder: " << made.message();
  }
  const auto folder = hold_folder(dir.path());
  ASSERT_TRUE(folder);
#ifdef _WIN32
  Entry link;
  ASSERT_EQ(open_at(folder, "link", link), 0U);
  platform::EntryStatus status;
  ASSERT_EQ(platform::entry_status(link.get(), status), 0U);
  EXPECT_TRUE(status.link);
  EXPECT_FALSE(status.folder);
  EXPECT_EQ(platform::delete_entry(link.get(), status.attributes), 0U);
  // Windows may keep a deleted name until its last handle closes, so this one is closed before the
  // check that the link is gone.
  link.reset();
#else
  Entry link;
  // An open that refuses links yields no descriptor for one, so status and removal go by the name
  // within the held folder instead.
  EXPECT_EQ(open_at(folder, "link", link), static_cast<unsigned long>(ELOOP));
  platform::EntryStatus status;
  ASSERT_EQ(platform::entry_status_at(folder.get(), "link", status), 0);
  EXPECT_TRUE(status.link);
  EXPECT_FALSE(status.folder);
  EXPECT_EQ(platform::delete_entry_at(folder.get(), "link", false), 0);
#endif
  // symlink_status looks at the link itself. Plain exists would follow it, and would call a link
  // whose target is gone absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
  EXPECT_TRUE(fs::exists(outside.path() / "kept"));
}

TEST_F(EntryAtTest, AFileAndAnEmptyFolderAreRemovedByWhatNamesThem) {
  for (const char* name : {"file", "folder"}) {
#ifdef _WIN32
    // Scoped to one round of the loop, so each handle is closed before the checks after it.
    Entry entry;
    ASSERT_EQ(open_at(folder, name, entry), 0U) << name;
    platform::EntryStatus status;
    ASSERT_EQ(platform::entry_status(entry.get(), status), 0U);
    EXPECT_EQ(platform::delete_entry(entry.get(), status.attributes), 0U) << name;
#else
    platform::EntryStatus status;
    ASSERT_EQ(platform::entry_status_at(folder.get(), name, status), 0) << name;
    // The kind comes from the status just read: false for "file", true for "folder".
    EXPECT_EQ(platform::delete_entry_at(folder.get(), name, status.folder), 0) << name;
#endif
  }
  EXPECT_FALSE(fs::exists(dir.path() / "file"));
  EXPECT_FALSE(fs::exists(dir.path() / "folder"));
}

#ifdef _WIN32
// A full name read from a handle is matched to a folder's and a name as the
// system compares them, so a handle Wine opened through a link is told.
TEST(EntryAt, AHandleIsKnownByItsFullName) {
  const testkit::TempDir dir("platform-entry");
  fs::create_directory(dir.path() / "Inner");
  const auto folder = hold_folder(dir.path());
  ASSERT_TRUE(folder);
  Entry inner;
  ASSERT_EQ(open_at(folder, "Inner", inner), 0U);
  std::wstring folder_name;
  std::wstring inner_name;
  ASSERT_EQ(platform::entry_full_name(folder.get(), folder_name), 0U);
  ASSERT_EQ(platform::entry_full_name(inner.get(), inner_name), 0U);
  EXPECT_TRUE(platform::full_name_is(inner_name, folder_name, L"Inner"));
  // Differs from the name on disk only in case, and still matches.
  EXPECT_TRUE(platform::full_name_is(inner_name, folder_name, L"inner"));
  EXPECT_FALSE(platform::full_name_is(inner_name, folder_name, L"Other"));
  // The folder's own name lacks the last part, so it must not pass for the entry inside it.
  EXPECT_FALSE(platform::full_name_is(folder_name, folder_name, L"Inner"));
}
#endif

}  // namespace
