#include "atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <chrono>

#include <gtest/gtest.h>

#include "file_at.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::test_support::read_file;
using vesk::test_support::write_file;

// The temporary names' random parts, handed out in turn; the last one repeats.
std::vector<std::string> tokens;
std::size_t next_token = 0;

std::string planned_token() {
  const std::string& token = tokens.at(std::min(next_token, tokens.size() - 1));
  ++next_token;
  return token;
}

struct CollisionCase {
  std::string name;
  std::vector<std::string> tokens;
  std::string error;  // what() of the failure; empty: the new content lands
};

void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.name; }

class TempNameCollisionTest : public vesk::test_support::TempDirTest,
                              public testing::WithParamInterface<CollisionCase> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    tokens = GetParam().tokens;
    next_token = 0;
    vesk::temp_token_probe = planned_token;
  }
  void TearDown() override {
    vesk::temp_token_probe = nullptr;
    TempDirTest::TearDown();
  }

  // Every file in the folder with its content.
  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(home_)) {
      files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
  }
};

// A name another run holds is never opened, written or removed: the next name is tried.
TEST_P(TempNameCollisionTest, TakenNamesAreLeftToTheirOwner) {
  const CollisionCase& c = GetParam();
  write_file(home_ / "data.json", "old");
  write_file(home_ / "data.json.tmp.Taken1", "theirs");
  write_file(home_ / "data.json.tmp.Taken2", "theirs too");
  const vesk::Opened dir = vesk::open_dir(home_);
  ASSERT_TRUE(dir.fd) << dir.problem;

  std::map<std::string, std::string> expected = {
      {"data.json", "old"}, {"data.json.tmp.Taken1", "theirs"}, {"data.json.tmp.Taken2", "theirs too"}};
  if (c.error.empty()) {
    vesk::PreparedFile(dir.fd.get(), "data.json", home_ / "data.json", "new").commit();
    expected["data.json"] = "new";
  } else {
    try {
      vesk::PreparedFile(dir.fd.get(), "data.json", home_ / "data.json", "new").commit();
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.what(), c.error + " " + (home_ / "data.json").string() + ": File exists");
      EXPECT_EQ(e.code().value(), EEXIST);
    }
  }
  EXPECT_EQ(folder(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TempNameCollisionTest,
    testing::Values(CollisionCase{"first_name_free", {"Fresh1"}, ""},
                    CollisionCase{"two_names_taken", {"Taken1", "Taken2", "Fresh1"}, ""},
                    CollisionCase{"every_name_taken", {"Taken1", "Taken2"}, "cannot create a temporary file beside"}),
    [](const testing::TestParamInfo<CollisionCase>& row) { return row.param.name; });

// A stop reading the file before the lock holds it open for a moment; the
// replace waits that moment out instead of failing (Windows refuses to
// replace an open file, and its C runtime opens without delete sharing).
class PreparedFileTest : public vesk::test_support::TempDirTest {};

TEST_F(PreparedFileTest, AReaderHoldingTheFileForAMomentDoesNotFailTheReplace) {
  const fs::path target = home_ / "data.json";
  write_file(target, "old");
  auto reader = std::make_unique<std::ifstream>(target, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::thread release([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.reset();
  });
  const vesk::Opened dir = vesk::open_dir(home_);
  ASSERT_TRUE(dir.fd) << dir.problem;
  try {
    vesk::PreparedFile(dir.fd.get(), "data.json", target, "new").commit();
  } catch (const std::system_error& e) {
    ADD_FAILURE() << e.what();
  }
  release.join();
  EXPECT_EQ(read_file(target), "new");
}

}  // namespace
