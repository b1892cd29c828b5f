#include "file_at.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "testkit/files.hpp"

namespace {

struct FileErrorCase {
  std::string name;
  int error;     // of the failed open; 0: refused by its kind
  int expected;  // code() of the FileError
};

void PrintTo(const FileErrorCase& c, std::ostream* os) { *os << c.name; }

class FileErrorTest : public testing::TestWithParam<FileErrorCase> {};

// The errno of a failed open comes through as it is; a refusal by kind has none, so it is EINVAL.
TEST_P(FileErrorTest, CarriesTheErrnoAndTheProblem) {
  vesk::Opened failed;
  failed.error = GetParam().error;
  failed.problem = "/home/x is unusable";
  const vesk::FileError error(failed);
  EXPECT_EQ(error.code().value(), GetParam().expected);
  EXPECT_STREQ(error.what(), "/home/x is unusable");
}

INSTANTIATE_TEST_SUITE_P(Table, FileErrorTest,
                         testing::Values(FileErrorCase{"absent", ENOENT, ENOENT},
                                         FileErrorCase{"not_permitted", EPERM, EPERM},
                                         FileErrorCase{"denied", EACCES, EACCES},
                                         FileErrorCase{"refused_by_kind", 0, EINVAL}),
                         [](const testing::TestParamInfo<FileErrorCase>& row) { return row.param.name; });

using OpenFileAtTest = vesk::test_support::TempDirTest;

// A folder where a file is wanted opens, and is then refused by its kind: no errno, EINVAL once thrown.
TEST_F(OpenFileAtTest, AFolderIsRefusedByItsKind) {
  std::filesystem::create_directory(home_ / "sub");
  const vesk::Opened home = vesk::open_dir(home_);
  ASSERT_TRUE(home.fd) << home.problem;
  const vesk::Opened opened = vesk::open_file_at(home.fd.get(), "sub", home_ / "sub", O_RDONLY);
  EXPECT_FALSE(opened.fd);
  EXPECT_EQ(opened.error, 0);
  EXPECT_NE(opened.problem.find("sub is a folder, not a"), std::string::npos) << opened.problem;
  EXPECT_EQ(vesk::FileError(opened).code().value(), EINVAL);
}

// The stand-in refuses to go through exactly what the suite takes for a link,
// so neither can pass what the other would stop at.
TEST_F(OpenFileAtTest, TheStandInAndTheSuiteTellALinkAlike) {
  testkit::write_file(home_ / "file", "x");
  std::filesystem::create_directory(home_ / "folder");
  std::vector<std::string> names{"file", "folder"};
  if (!testkit::make_directory_link(home_ / "folder", home_ / "folder-link")) names.emplace_back("folder-link");
#ifndef _WIN32
  std::filesystem::create_symlink("file", home_ / "file-link");
  names.emplace_back("file-link");
#endif
  const vesk::Opened home = vesk::open_dir(home_);
  ASSERT_TRUE(home.fd) << home.problem;
  const vesk::DirListing listing = vesk::list_dir(home.fd.get());
  ASSERT_EQ(listing.entries.size(), names.size());
  for (const vesk::DirEntry& entry : listing.entries) {
    const bool link = testkit::is_link(home_ / entry.name);
    EXPECT_EQ(link, entry.name.find("link") != std::string::npos) << entry.name;
    EXPECT_EQ(entry.type == vesk::EntryKind::link, link) << entry.name;
    EXPECT_EQ(vesk::entry_at(home.fd.get(), entry.name.c_str()).kind == vesk::EntryKind::link, link) << entry.name;
  }
}

}  // namespace
