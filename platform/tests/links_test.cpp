// One rule for what a link is, which the stand-in and the suite both ask:
// an entry that names another, never one that merely carries reparse data.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/links.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(IsLink, ALinkIsOneAndNothingElseIs) {
  const testkit::TempDir dir("platform-link");
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directory(dir.path() / "folder");
  for (const char* name : {"file", "folder", "absent"}) EXPECT_FALSE(platform::is_link(dir.path() / name)) << name;
#ifndef _WIN32
  fs::create_symlink("file", dir.path() / "file-link");
  fs::create_symlink("absent", dir.path() / "dangling");
  for (const char* name : {"file-link", "dangling"}) EXPECT_TRUE(platform::is_link(dir.path() / name)) << name;
#endif
  if (const std::error_code made = testkit::make_directory_link(dir.path() / "folder", dir.path() / "folder-link")) {
    GTEST_SKIP() << "this system makes no link to a folder: " << made.message();
  }
  EXPECT_TRUE(platform::is_link(dir.path() / "folder-link"));
}

#ifdef _WIN32
struct ReparseCase {
  std::string name;
  DWORD attributes;
  DWORD tag;
  bool link;
};

void PrintTo(const ReparseCase& c, std::ostream* os) { *os << c.name; }

class ReparseTagRule : public testing::TestWithParam<ReparseCase> {};

// Wine makes no reparse point, so the rule is checked on the attributes and
// tags Windows gives.
TEST_P(ReparseTagRule, OnlyANameSurrogateIsALink) {
  EXPECT_EQ(platform::is_link_entry(GetParam().attributes, GetParam().tag), GetParam().link);
}

constexpr DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
constexpr DWORD folder = FILE_ATTRIBUTE_DIRECTORY;

INSTANTIATE_TEST_SUITE_P(
    Table, ReparseTagRule,
    testing::Values(ReparseCase{"symbolic_link", reparse, IO_REPARSE_TAG_SYMLINK, true},
                    ReparseCase{"junction", reparse | folder, IO_REPARSE_TAG_MOUNT_POINT, true},
                    ReparseCase{"cloud_placeholder", reparse, 0x9000001AUL, false},
                    ReparseCase{"cloud_placeholder_folder", reparse | folder, 0x9000601AUL, false},
                    ReparseCase{"deduplicated_file", reparse, 0x80000013UL, false},
                    ReparseCase{"compressed_by_the_system", reparse, 0x80000017UL, false},
                    // Wine marks a Unix link to a folder so, and gives no tag.
                    ReparseCase{"tag_not_given", reparse | folder, 0, true},
                    ReparseCase{"no_reparse_point", folder, IO_REPARSE_TAG_SYMLINK, false},
                    ReparseCase{"plain_file", FILE_ATTRIBUTE_NORMAL, 0, false}),
    [](const testing::TestParamInfo<ReparseCase>& row) { return row.param.name; });
#endif

}  // namespace
