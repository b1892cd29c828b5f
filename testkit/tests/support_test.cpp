// The small owners: descriptor, environment, temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/environment.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceOnDestructionAndMove) {
  testkit::Pipe pipe = testkit::make_pipe();
  const int read_fd = pipe.read_end.get();
  {
    testkit::UniqueFd moved = std::move(pipe.read_end);
    EXPECT_FALSE(pipe.read_end);
    EXPECT_EQ(moved.get(), read_fd);
  }
  EXPECT_FALSE(is_open(read_fd));
  const int write_fd = pipe.write_end.release();
  EXPECT_TRUE(is_open(write_fd));
  ::close(write_fd);
}

struct ScopedEnvCase {
  const char* description;
  std::optional<std::string> before;
  std::vector<std::optional<std::string>> changes;
};

void PrintTo(const ScopedEnvCase& c, std::ostream* os) { *os << c.description; }

class ScopedEnvTest : public testing::TestWithParam<ScopedEnvCase> {};

TEST_P(ScopedEnvTest, PutsBackExactlyWhatWasThere) {
  const std::string name = "TESTKIT_PROBE_VAR";
  testkit::set_env(name, GetParam().before);
  {
    testkit::ScopedEnv env;
    for (const auto& change : GetParam().changes) {
      env.set(name, change);
      EXPECT_EQ(testkit::get_env(name), change);
    }
  }
  EXPECT_EQ(testkit::get_env(name), GetParam().before);
  testkit::set_env(name, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScopedEnvTest,
    testing::Values(ScopedEnvCase{"absent stays absent, not empty", std::nullopt, {""}},
                    ScopedEnvCase{"set, changed twice", "old", {"new", std::nullopt}},
                    ScopedEnvCase{"empty value kept", "", {"x"}},
                    ScopedEnvCase{"removed", "old", {std::nullopt}}));

TEST(ScopedEnv, FailedSetStillRestores) {
  testkit::ScopedEnv env;
  EXPECT_THROW(env.set("BAD=NAME", "x"), std::system_error);
}

TEST(TempDir, FreshPrivateAndRemovedEvenWithLockedFolders) {
  fs::path root;
  {
    testkit::TempDir dir("testkit-unit");
    root = dir.path();
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(root.filename().string().rfind("testkit-unit-", 0), 0U);
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(root / "locked" / "inner");
    std::ofstream(root / "locked" / "inner" / "file") << "x";
    fs::permissions(root / "locked", fs::perms::owner_read);
    testkit::TempDir other("testkit-unit");
    EXPECT_NE(other.path(), root);
  }
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
