// The small owners: descriptor, environment, temporary folder; bounded reads.
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/mount.h>

#include "platform/config.hpp"
#endif

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/path_text.hpp"
#include "testkit/environment.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Tests the owners of descriptors, environment changes and temporary folders, then bounded and
// whole-file reads and writes. Most tests are tables whose rows carry a prepare function that sets
// up one situation at a given path. What differs between systems sits in the helpers below. A
// helper that cannot make its situation calls GTEST_SKIP, which returns from the helper alone, so
// the table tests ask IsSkipped() after prepare and return themselves. The removal tests also
// compare a folder outside the temporary one before and after.
constexpr const char* no_fifos = "Windows has no FIFOs in the file system";
constexpr const char* no_modes = "Windows has no permission bits, only a read-only attribute";
bool is_open(int fd) { return ::_get_osfhandle(fd) != -1; }
void close_fd(int fd) { ::_close(fd); }
int own_pid() { return ::_getpid(); }
void make_fifo(const fs::path&) { GTEST_SKIP() << no_fifos; }
void link_to_endless_device(const fs::path&) { GTEST_SKIP() << "Windows has no /dev/zero to link to"; }
#else
// F_GETFD changes nothing and fails for a closed descriptor. The answer holds only until the
// number is handed out again, so ask right after the close.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
void close_fd(int fd) { ::close(fd); }
int own_pid() { return ::getpid(); }
// ASSERT_EQ returns without a value on failure, as GTEST_SKIP does, so these helpers must return
// void.
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
void link_to_endless_device(const fs::path& path) { fs::create_symlink("/dev/zero", path); }
#endif

#ifdef _WIN32
// Symbolic links as Windows makes them. Wine 8 reports success and makes
// nothing, so the link is looked for afterwards.
void make_link(const fs::path& target, const fs::path& link, DWORD flags) {
  const bool made =
      ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // For a link this gives the attributes of the link itself, not of its target, so the reparse bit
  // shows that a link was really made.
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system makes no symbolic link";
  }
}
// Windows keeps apart links to folders and links to files, so the kind is stated when the link is
// made.
void link_folder(const fs::path& target, const fs::path& link) {
  make_link(target, link, SYMBOLIC_LINK_FLAG_DIRECTORY);
}
void link_file(const fs::path& target, const fs::path& link) { make_link(target, link, 0); }
void move_aside(const fs::path& from, const fs::path& to) {
  ASSERT_TRUE(::MoveFileW(from.c_str(), to.c_str())) << "Windows error " << ::GetLastError();
}
#else
void link_folder(const fs::path& target, const fs::path& link) { fs::create_directory_symlink(target, link); }
void link_file(const fs::path& target, const fs::path& link) { fs::create_symlink(target, link); }
void move_aside(const fs::path& from, const fs::path& to) { fs::rename(from, to); }
#endif

// A junction on Windows, a symbolic link elsewhere. Wine (8) refuses to set
// a junction's reparse data.
void junction(const fs::path& target, const fs::path& link) {
  // An error code that tests true means failure; the row is then skipped rather than failed.
  if (const std::error_code error = testkit::make_directory_link(target, link)) {
    GTEST_SKIP() << "this system makes no junction here: " << error.message();
  }
}

// Binds `source` over `target`, as a hostile vesk could in its home; undone
// by unmount(). Skipped where the system has no bind mounts or refuses one.
void bind_mount(const fs::path& source, const fs::path& target) {
#if defined(__linux__) && !VESK_HAVE_STATX_MOUNT
  (void)source;
  (void)target;
  GTEST_SKIP() << "this build tells a mount point only by its device, and a bind mount from the same file system "
                  "shares it";
#elif defined(__linux__)
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    // Kept at once, since building the skip message may itself change errno.
    const int error = errno;
    GTEST_SKIP() << "cannot bind-mount here (it needs root): " << std::strerror(error);
  }
#else
  (void)source;
  (void)target;
  GTEST_SKIP() << "bind mounts are made only on Linux here";
#endif
}
// Takes off one layer of mounts and ignores the result, because removal may already have detached
// it. MNT_DETACH works even while the mount is in use.
void unmount(const fs::path& target) {
#ifdef __linux__
  ::umount2(target.c_str(), MNT_DETACH);
#else
  (void)target;
#endif
}

// Takes every permission from a folder; Windows has none to take.
void forbid_all(const fs::path& folder) {
#ifdef _WIN32
  (void)folder;
  GTEST_SKIP() << no_modes;
#else
  // Without read and search permission even the owner can neither list the folder nor reach what
  // is in it, until the mode is changed back.
  fs::permissions(folder, fs::perms::none);
#endif
}

// Follows one descriptor through a move and the other through release(), asking the system each
// time whether the number is still open.
TEST(UniqueFd, ClosesOnceOnDestructionAndMove) {
  testkit::Pipe pipe = testkit::make_pipe();
  const int read_fd = pipe.read_end.get();
  {
    testkit::UniqueFd moved = std::move(pipe.read_end);
    // The source must be empty after the move, or two owners would close the same number, the
    // second time perhaps somebody else's.
    EXPECT_FALSE(pipe.read_end);
    EXPECT_EQ(moved.get(), read_fd);
  }
  EXPECT_FALSE(is_open(read_fd));
  // release() gives up ownership without closing, so from here the test has to close the
  // descriptor.
  const int write_fd = pipe.write_end.release();
  EXPECT_TRUE(is_open(write_fd));
  close_fd(write_fd);
}

TEST(UniqueFd, ResetToItsOwnDescriptorKeepsItOpen) {
  testkit::Pipe pipe = testkit::make_pipe();
  const int fd = pipe.read_end.get();
  // A reset that closed the old descriptor and then stored the new one would here be left holding
  // a closed number.
  pipe.read_end.reset(fd);
  EXPECT_TRUE(is_open(fd));
  EXPECT_EQ(pipe.read_end.get(), fd);
  // Moving through a second name for the same object makes this a self-move, which must neither
  // close nor lose the descriptor.
  auto& same = pipe.read_end;
  pipe.read_end = std::move(same);
  EXPECT_TRUE(is_open(fd));
}

// An empty optional stands for a variable that is not set, which differs from one set to "". The
// changes are applied in order within one ScopedEnv.
struct ScopedEnvCase {
  const char* description;
  std::optional<std::string> before;
  std::vector<std::optional<std::string>> changes;
};

void PrintTo(const ScopedEnvCase& c, std::ostream* os) { *os << c.description; }

class ScopedEnvTest : public testing::TestWithParam<ScopedEnvCase> {};

TEST_P(ScopedEnvTest, PutsBackExactlyWhatWasThere) {
  const std::string name = "TESTKIT_PROBE_VAR";
  // Must come before the ScopedEnv is made, so that this is the state it finds and has to put
  // back.
  testkit::set_env(name, GetParam().before);
  {
    testkit::ScopedEnv env;
    for (const auto& change : GetParam().changes) {
      env.set(name, change);
      EXPECT_EQ(testkit::get_env(name), change);
    }
  }
  // The ScopedEnv is gone by now. In the row changed twice, "old" must return and not "new", the
  // value that stood just before the second change.
  EXPECT_EQ(testkit::get_env(name), GetParam().before);
  // Leaves the variable unset, so no row hands its value on to later tests.
  testkit::set_env(name, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScopedEnvTest,
    testing::Values(ScopedEnvCase{"absent stays absent, not empty", std::nullopt, {""}},
                    ScopedEnvCase{"set, changed twice", "old", {"new", std::nullopt}},
                    ScopedEnvCase{"empty value kept", "", {"x"}},
                    ScopedEnvCase{"removed", "old", {std::nullopt}}));

// A name containing '=' is refused. The destructor then runs with a change that never took effect,
// and must get through that as well.
TEST(ScopedEnv, FailedSetStillRestores) {
  testkit::ScopedEnv env;
  EXPECT_THROW(env.set("BAD=NAME", "x"), std::system_error);
}

// Many inherited variables and edits of them: each name once, in our order,
// a removed name gone, a name removed and set again at the end.
TEST(EnvironmentWith, ManyVariablesEachOnceInOrderWithTheLastEdit) {
  constexpr int count = 3000;
  const std::string prefix = "TESTKIT_MANY_";
  const auto name = [&](int i) { return prefix + std::to_string(i); };
  testkit::ScopedEnv env;
  testkit::EnvEdits edits;
  for (int i = 0; i < count; ++i) {
    env.set(name(i), "inherited");
    // The edits overlap on purpose. 2 is only removed, 3 is only edited, and 6 is removed and then
    // set, so it loses its place and moves to the end.
    if (i % 2 == 0) edits.push_back({name(i), std::nullopt});
    if (i % 3 == 0) edits.push_back({name(i), "edited"});
  }
  // 1 is inherited, removed and set again after the loop, so it must follow the multiples of 6.
  // The name with number 3000 was never inherited.
  edits.push_back({name(1), std::nullopt});
  edits.push_back({name(1), "again"});
  edits.push_back({name(count), "new"});

  // Our own order is the system's (Windows sorts its block), so the
  // expected entries follow the order of an unedited build.
  std::vector<std::string> expected;
  for (const std::string& entry : testkit::environment_with({})) {
    if (!entry.starts_with(prefix)) continue;
    // Reads the number between the prefix and the '=': "TESTKIT_MANY_42=inherited" gives 42.
    const int i = std::stoi(entry.substr(prefix.size(), entry.find('=') - prefix.size()));
    if (i == 1 || i % 2 == 0) continue;  // removed; set again below
    // Only odd numbers from 3 up get here. Those divisible by 3 were edited without a removal, so
    // they keep their inherited place with the new value.
    expected.push_back(name(i) + (i % 3 == 0 ? "=edited" : "=inherited"));
  }
  // Of 3000 numbers 1500 are odd, and 1 is left out: 1499. A shortfall would mean the unedited
  // build lost variables, and the comparison below would prove little.
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(count / 2 - 1));
  // Multiples of 6 were both removed and set, so they follow in the order of their edits: 0, 6, 12
  // and so on. Then come 1 and 3000, whose edits were pushed last.
  for (int i = 0; i < count; i += 6) expected.push_back(name(i) + "=edited");
  expected.push_back(name(1) + "=again");
  expected.push_back(name(count) + "=new");

  std::vector<std::string> many;
  for (const std::string& entry : testkit::environment_with(edits)) {
    if (entry.starts_with(prefix)) many.push_back(entry);
  }
  // Comparing whole vectors checks order, values and duplicates at once.
  EXPECT_EQ(many, expected);
}

TEST(TempDir, FreshPrivateAndRemovedEvenWithLockedFolders) {
  fs::path root;
  {
    testkit::TempDir dir("testkit-unit");
    root = dir.path();
    EXPECT_TRUE(fs::is_directory(root));
    // rfind with position 0 can match only at the start, so this asks whether the name begins with
    // the prefix.
    EXPECT_EQ(root.filename().string().rfind("testkit-unit-", 0), 0U);
#ifndef _WIN32
    // Exactly 0700: the owner may do everything, group and others nothing.
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    fs::create_directories(root / "locked" / "inner");
    std::ofstream(root / "locked" / "inner" / "file") << "x";
    // Read without search permission lets the folder be listed but not entered, so the destructor
    // has to restore permissions before it can delete what is inside.
    fs::permissions(root / "locked", fs::perms::owner_read);
    // A second folder with the same prefix, alive at the same time, must get a name of its own.
    testkit::TempDir other("testkit-unit");
    EXPECT_NE(other.path(), root);
  }
  EXPECT_FALSE(fs::exists(root));
}

// Test names may hold only letters, digits and underscores: "a FIFO" becomes a_FIFO. Descriptions
// in one table must still differ after this, as names must be unique.
std::string test_name(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return text;
}

// Every entry below `root`, with its mode and, for a file, its content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
#ifdef _WIN32
    std::string what = std::to_string(::GetFileAttributesW(entry.path().c_str()));
#else
    // lstat describes a link itself rather than its target, so a link put in place of a file would
    // show as a changed mode.
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    std::string what = std::to_string(status.st_mode);
#endif
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path());
      what += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Keys are relative to the root, and the map sorts them, so two snapshots compare equal
    // whatever order the folder was listed in.
    tree[fs::relative(entry.path(), root).string()] = what;
  }
  return tree;
}

// A folder outside the temporary one, with a folder only its owner may read
// and search; removal must not change a mode or lose a byte of it.
class Outside {
 public:
  // The file is written before the folder loses its write permission; the other way round it could
  // not be created.
  Outside() {
    fs::create_directories(locked());
    std::ofstream(locked() / "kept") << "outside";
    fs::permissions(locked(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  // Write permission has to come back first, or "kept" could not be deleted from its folder.
  ~Outside() {
    fs::permissions(locked(), fs::perms::owner_all);
    fs::remove_all(root_);
  }
  // A copy would delete the same folder a second time.
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;
  const fs::path& path() const { return root_; }
  fs::path locked() const { return root_ / "locked"; }

 private:
  // The process id keeps test programs that run side by side apart. Within one process the name is
  // fixed, so only one Outside may live at a time.
  fs::path root_ = fs::temp_directory_path() / ("testkit-outside-" + std::to_string(own_pid()));
};

// One way to disturb a temporary folder before its removal, and what must come of it. The members
// are plain function pointers, so the lambdas in the table cannot capture anything.
struct RemovalCase {
  const char* description;
  // Prepares the temporary folder `root`; `outside` must come through untouched,
  // and `aside` may take what is moved out of the way.
  void (*prepare)(const fs::path& root, const fs::path& outside, const fs::path& aside);
  const char* reports;   // part of what remove() says; "" when all went
  bool something_stays;  // something at the root's place: a folder not ours, or ours keeping a mount
  void (*undo)(const fs::path& root) = nullptr;  // what must go before the test's own cleanup
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.description; }

class TempDirRemovalTest : public testing::TestWithParam<RemovalCase> {};

// Takes a snapshot of the outside folder, lets the row disturb the temporary one, removes that and
// compares. `outside` is declared first and so destroyed last, after the TempDir.
TEST_P(TempDirRemovalTest, RemovesWhatIsOursAndNothingOutside) {
  const Outside outside;
  const auto before = tree_of(outside.path());
  // Beside the outside folder and not in it, so that a root moved here does not show up in the
  // snapshot.
  const fs::path aside = outside.path().string() + "-aside";
  testkit::TempDir dir("testkit-removal");
  const fs::path root = dir.path();
  GetParam().prepare(root, outside.path(), aside);
  if (IsSkipped()) {
    std::error_code error;
    fs::remove_all(aside, error);  // a row may have moved the root aside before it found what it lacks
    return;
  }

  const std::string reported = dir.remove();
  // An empty string in the row demands an empty report; anything else need only occur somewhere in
  // the text.
  if (*GetParam().reports == '\0') {
    EXPECT_EQ(reported, "");
  } else {
    EXPECT_NE(reported.find(GetParam().reports), std::string::npos) << reported;
  }
  std::error_code error;
  // symlink_status does not follow links, so a link left at the root's place counts as something
  // there, even if it points nowhere.
  EXPECT_EQ(fs::exists(fs::symlink_status(root, error)), GetParam().something_stays);
  EXPECT_EQ(tree_of(outside.path()), before) << "removal changed what lies outside";
  // Holds also for rows whose first removal left something behind: the trouble is reported once.
  EXPECT_EQ(dir.remove(), "") << "a second removal does nothing";
  // Must come before remove_all, which would otherwise walk through a mount still in place and
  // delete the outside folder's content.
  if (GetParam().undo != nullptr) GetParam().undo(root);
  // Clears up what removal rightly left, such as the other folder in the root's place with its
  // file "theirs".
  fs::remove_all(root, error);
  fs::remove_all(aside, error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TempDirRemovalTest,
    testing::Values(
        RemovalCase{"a read-only file and folder",
                    [](const fs::path& root, const fs::path&, const fs::path&) {
                      fs::create_directories(root / "folder");
                      std::ofstream(root / "folder" / "file") << "x";
                      fs::permissions(root / "folder" / "file", fs::perms::owner_read);
                      // Deleting a file needs write permission on its folder, so removal has to
                      // change this mode first.
                      fs::permissions(root / "folder", fs::perms::owner_read | fs::perms::owner_exec);
                    },
                    "", false},
        RemovalCase{"folders without any permission",
                    [](const fs::path& root, const fs::path&, const fs::path&) {
                      fs::create_directories(root / "locked" / "inner");
                      std::ofstream(root / "locked" / "inner" / "file") << "x";
                      // The inner folder goes first: once "locked" has lost its search permission,
                      // "inner" can no longer be reached to change it.
                      forbid_all(root / "locked" / "inner");
                      forbid_all(root / "locked");
                    },
                    "", false},
        RemovalCase{"links to a folder and a file outside",
                    [](const fs::path& root, const fs::path& outside, const fs::path&) {
                      link_folder(outside / "locked", root / "to-folder");
                      link_file(outside / "locked" / "kept", root / "to-file");
                      fs::create_directories(root / "inner");
                      // A link one level down as well, so that links are met both in the root and
                      // below it.
                      link_folder(outside, root / "inner" / "to-outside");
                    },
                    "", false},
        RemovalCase{"junctions to outside, at the top and deep inside",
                    [](const fs::path& root, const fs::path& outside, const fs::path&) {
                      junction(outside / "locked", root / "to-folder");
                      fs::create_directories(root / "a" / "b" / "c");
                      std::ofstream(root / "a" / "b" / "c" / "ours") << "x";
                      junction(outside, root / "a" / "b" / "to-outside");
                    },
                    "", false},
        RemovalCase{"a FIFO",
                    [](const fs::path& root, const fs::path&, const fs::path&) {
                      make_fifo(root / "fifo");
                    },
                    "", false},
        RemovalCase{"the root swapped for a link to outside",
                    [](const fs::path& root, const fs::path& outside, const fs::path& aside) {
                      // The real folder goes aside and a link takes its name. Removal must delete
                      // the link alone; following it would empty the outside folder.
                      move_aside(root, aside);
                      link_folder(outside, root);
                    },
                    "a link stood in the place of the folder made there; the link was removed", false},
        RemovalCase{"the root swapped for a junction to outside",
                    [](const fs::path& root, const fs::path& outside, const fs::path& aside) {
                      move_aside(root, aside);
                      junction(outside, root);
                    },
                    "a link stood in the place of the folder made there; the link was removed", false},
        RemovalCase{"the root swapped for another folder",
                    [](const fs::path& root, const fs::path&, const fs::path& aside) {
                      move_aside(root, aside);
                      // Same path, but not the folder the TempDir made, so the name alone must not
                      // be enough to delete it.
                      fs::create_directory(root);
                      std::ofstream(root / "theirs") << "x";
                    },
                    "no longer the folder made there; left alone", true},
        RemovalCase{"the root renamed away",
                    [](const fs::path& root, const fs::path&, const fs::path& aside) { move_aside(root, aside); },
                    "no longer where it was made (moved away or removed by another)", false},
        // Whoever may mount there may unmount: detached without being
        // entered, what was mounted is untouched and the folder goes.
        RemovalCase{"an outside folder bind-mounted inside, same device and no link",
                    [](const fs::path& root, const fs::path& outside, const fs::path&) {
                      fs::create_directories(root / "deep" / "mount");
                      // A file of our own next to the mount point shows that the rest of the tree
                      // still goes.
                      std::ofstream(root / "deep" / "ours") << "x";
                      bind_mount(outside, root / "deep" / "mount");
                    },
                    "", false,
                    [](const fs::path& root) { unmount(root / "deep" / "mount"); }},
        RemovalCase{"an outside folder bind-mounted twice at one place",
                    [](const fs::path& root, const fs::path& outside, const fs::path&) {
                      fs::create_directories(root / "mount");
                      bind_mount(outside, root / "mount");
                      // The second mount covers the first at the same place, so taking off one
                      // layer uncovers another before the folder itself can go.
                      bind_mount(outside / "locked", root / "mount");
                    },
                    "", false,
                    [](const fs::path& root) {
                      // Two calls, one for each layer.
                      unmount(root / "mount");
                      unmount(root / "mount");
                    }},
        RemovalCase{"an outside file bind-mounted over a file",
                    [](const fs::path& root, const fs::path& outside, const fs::path&) {
                      fs::create_directories(root / "a" / "b");
                      std::ofstream(root / "a" / "b" / "file") << "x";
                      std::ofstream(root / "a" / "ours") << "x";
                      // Here the mount point is a file and not a folder, so it is met where
                      // removal would simply delete a file.
                      bind_mount(outside / "locked" / "kept", root / "a" / "b" / "file");
                    },
                    "", false,
                    [](const fs::path& root) { unmount(root / "a" / "b" / "file"); }}),
    [](const testing::TestParamInfo<RemovalCase>& c) { return test_name(c.param.description); });

// What a bounded read of a path yields: the bytes, or what it found there.
struct BoundedReadCase {
  const char* description;
  void (*prepare)(const fs::path& path);
  std::optional<std::string> bytes;
  const char* found;  // when there are no bytes
};

void PrintTo(const BoundedReadCase& c, std::ostream* os) { *os << c.description; }

class BoundedReadTest : public testing::TestWithParam<BoundedReadCase> {};

TEST_P(BoundedReadTest, ReadsOnlyARegularFileWithinTheBoundAndNeverBlocks) {
  testkit::TempDir dir("testkit-read");
  const fs::path path = dir.path() / "file";
  GetParam().prepare(path);
  if (IsSkipped()) return;
  // The bound is inclusive: the row with 10 bytes is read whole, the one with 11 is refused.
  const auto read = testkit::read_regular_file(path, 10);
  EXPECT_EQ(read.bytes, GetParam().bytes);
  if (!GetParam().bytes) {
    EXPECT_EQ(read.check.found, GetParam().found);
  }
  // The check alone, without reading, must come to the same verdict as the read.
  EXPECT_EQ(testkit::check_regular_file(path, 10).readable, GetParam().bytes.has_value());
}

// A plain open of a FIFO waits for a writer, and reading /dev/zero never ends, so both must be
// recognised by their kind. The link row reports the device, which shows that links are followed
// by default.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundedReadTest,
    testing::Values(
        BoundedReadCase{"absent", [](const fs::path&) {}, std::nullopt, "nothing"},
        BoundedReadCase{"empty", [](const fs::path& p) { std::ofstream{p}; }, "", ""},
        BoundedReadCase{"at the bound", [](const fs::path& p) { std::ofstream(p) << "0123456789"; }, "0123456789", ""},
        BoundedReadCase{"past the bound", [](const fs::path& p) { std::ofstream(p) << "0123456789!"; },
                        std::nullopt, "a regular file of 11 bytes, past the bound of 10 bytes"},
        BoundedReadCase{"a FIFO without a writer", make_fifo, std::nullopt, "a FIFO"},
        BoundedReadCase{"a link to an endless device", link_to_endless_device, std::nullopt, "a character device"},
        BoundedReadCase{"a folder", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt,
                        "a directory"}),
    [](const testing::TestParamInfo<BoundedReadCase>& c) { return test_name(c.param.description); });

// Asked not to follow links, a read stops at a link to a file or a folder,
// which the same read following links would have opened.
TEST(BoundedRead, StopsAtALinkWhenLinksAreNotFollowed) {
  testkit::TempDir dir("testkit-read");
  const fs::path target = dir.path() / "target";
  const fs::path folder = dir.path() / "folder";
  testkit::write_file(target, "outside");
  fs::create_directory(folder);
  const auto expect_stops_at = [](const fs::path& link) {
    EXPECT_TRUE(testkit::is_link(link));
    const auto read = testkit::read_regular_file(link, testkit::READ_BOUND, testkit::Links::not_followed);
    EXPECT_EQ(read.bytes, std::nullopt);
    // ELOOP is what POSIX open gives for a link under O_NOFOLLOW; the same value is expected for a
    // directory link on Windows.
    EXPECT_EQ(read.check.error, ELOOP) << read.check.found;
    // Something does stand at the path, so a refused link must not pass for a missing file.
    EXPECT_FALSE(read.check.absent);
  };
#ifndef _WIN32
  fs::create_symlink(target, dir.path() / "file-link");
  // The same link read with the default, which follows it: the refusal below comes from the option
  // and not from a broken link.
  EXPECT_EQ(testkit::read_regular_file(dir.path() / "file-link").bytes, "outside");
  expect_stops_at(dir.path() / "file-link");
  EXPECT_EQ(testkit::check_regular_file(dir.path() / "file-link", 10, testkit::Links::not_followed).found,
            "a symbolic link");
#endif
  // No error means the link was made, hence the negation. Where it cannot be made, this part is
  // left out and the rest still runs.
  if (!testkit::make_directory_link(folder, dir.path() / "folder-link")) expect_stops_at(dir.path() / "folder-link");
  // Not following links must not get in the way of an ordinary file.
  EXPECT_EQ(testkit::read_regular_file(target, testkit::READ_BOUND, testkit::Links::not_followed).bytes, "outside");
  for (const fs::path& no_link : {target, folder, dir.path() / "absent"}) EXPECT_FALSE(testkit::is_link(no_link));
}

}  // namespace

namespace {

TEST(WholeFile, WriteThenReadKeepsEveryByteAndAWriteReplacesWholly) {
  testkit::TempDir dir("testkit-files");
  const fs::path path = dir.path() / "file";
  // The length is given because the text holds a zero byte, where a plain literal would end. The
  // \r\n would show any translation of line ends.
  const std::string bytes("a\0b\r\n\xff", 6);
  // A longer content goes first: if the second write did not cut the file, 94 of the 100 bytes
  // would remain after the new 6.
  testkit::write_file(path, std::string(100, 'x'));
  testkit::write_file(path, bytes);
  EXPECT_EQ(testkit::read_file(path), bytes);
}

// `error` is the errno value the exception must carry, and `says` the start of what the message
// tells about the thing found.
struct ReadErrorCase {
  const char* description;
  void (*prepare)(const fs::path& path);
  int error;
  const char* says;
};

void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.description; }

class WholeFileReadError : public testing::TestWithParam<ReadErrorCase> {};

TEST_P(WholeFileReadError, NamesThePathAndTheError) {
  testkit::TempDir dir("testkit-files");
  const fs::path path = dir.path() / "file";
  GetParam().prepare(path);
  if (IsSkipped()) return;
  try {
    testkit::read_file(path, 10);
    // Reached only when read_file() returns instead of throwing; without it such a row would pass
    // unnoticed.
    ADD_FAILURE() << "read " << path;
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), GetParam().error);
    EXPECT_NE(std::string(e.what()).find("cannot read " + path.string() + ": it is " + GetParam().says),
              std::string::npos)
        << e.what();
  }
}

// Each kind of refusal has its own error number, so callers can tell a missing file from a folder
// or one that is too big without reading the message.
INSTANTIATE_TEST_SUITE_P(
    Table, WholeFileReadError,
    testing::Values(ReadErrorCase{"absent", [](const fs::path&) {}, ENOENT, "nothing"},
                    ReadErrorCase{"a folder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR,
                                  "a directory"},
                    ReadErrorCase{"a FIFO", make_fifo, EINVAL, "a FIFO"},
                    ReadErrorCase{"past the bound", [](const fs::path& p) { testkit::write_file(p, "0123456789!"); },
                                  EFBIG, "a regular file of 11 bytes"}),
    [](const testing::TestParamInfo<ReadErrorCase>& c) { return test_name(c.param.description); });

// write_file() does not make missing parent folders; the failure names the whole path it was asked
// to create.
TEST(WholeFile, WriteIntoAMissingFolderNamesThePathAndTheError) {
  testkit::TempDir dir("testkit-files");
  const fs::path path = dir.path() / "missing" / "file";
  try {
    testkit::write_file(path, "x");
    ADD_FAILURE() << "wrote " << path;
  } catch (const std::system_error& e) {
    // Comparing with std::errc goes by meaning, so it also matches a system's own error number for
    // the same condition.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
    EXPECT_NE(std::string(e.what()).find("cannot create " + path.string()), std::string::npos) << e.what();
  }
}

// A name outside ASCII shows in UTF-8 on Windows too. MinGW's path::string()
// gives UTF-8 there, but MSVC's gives the ANSI code page, or throws for a
// character the code page lacks.
TEST(WholeFile, ErrorsNameAPathOutsideAsciiInUtf8) {
  testkit::TempDir dir("testkit-files");
  // The name is given as UTF-8 bytes, so it does not hang on the encoding of the source. The
  // folder is never made, so both the read and the write must fail.
  const fs::path path = dir.path() / platform::path_from_text("d\xC3\xA9j\xC3\xA0 \xE2\x9C\x93") / "file";
  const struct {
    const char* says;
    void (*act)(const fs::path&);
  } cases[] = {{"cannot read ", [](const fs::path& p) { testkit::read_file(p); }},
               {"cannot create ", [](const fs::path& p) { testkit::write_file(p, "x"); }}};
  for (const auto& c : cases) {
    try {
      c.act(path);
      ADD_FAILURE() << c.says;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
      // The expected text comes from path_text() and not path::string(), whose encoding differs
      // between compilers on Windows.
      EXPECT_NE(std::string(e.what()).find(c.says + platform::path_text(path)), std::string::npos) << e.what();
    }
  }
}

}  // namespace
