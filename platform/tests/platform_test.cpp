// The platform layer's facilities, each chosen variant beside the portable
// fallback it replaces, so both are tested in every build.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/child_exit.hpp"
#include "platform/config.hpp"
#include "platform/file_mode_override.hpp"
#include "platform/file_time.hpp"
#include "platform/flush.hpp"
#include "platform/open_base.hpp"
#include "platform/own_executable.hpp"
#include "platform/pipe.hpp"
#include "platform/posix/fallback.hpp"
#include "platform/random_bytes.hpp"
#include "platform/signal_name.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::UniqueFd;

void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_read |
                                                                                      fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

// Pipes

struct PipeVariant {
  const char* name;
  int (*make)(int[2]) noexcept;
};

class PipeTest : public testing::TestWithParam<PipeVariant> {};

TEST_P(PipeTest, BothEndsAreCloseOnExecAndCarryBytes) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(GetParam().make(fds), 0) << std::strerror(errno);
  const UniqueFd read_end(fds[0]), write_end(fds[1]);
  EXPECT_NE(::fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(write_end.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(write_end.get(), "abc", 3), 3);
  std::array<char, 3> got{};
  ASSERT_EQ(::read(read_end.get(), got.data(), got.size()), 3);
  EXPECT_EQ(std::string(got.data(), got.size()), "abc");
}

INSTANTIATE_TEST_SUITE_P(Variants, PipeTest,
                         testing::Values(PipeVariant{"chosen", &platform::pipe_cloexec},
                                         PipeVariant{"fallback", &platform::fallback::pipe_cloexec}),
                         [](const auto& row) { return std::string(row.param.name); });

// A child's exit

TEST(ExitFd, BecomesReadableWhenTheChildExitsOrIsAbsentAsConfigured) {
  int gate[2];
  ASSERT_EQ(platform::pipe_cloexec(gate), 0);
  UniqueFd gate_read(gate[0]), gate_write(gate[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte;
    ::_exit(::read(gate_read.get(), &byte, 1) == 1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  errno = 0;
  const UniqueFd exit_fd(platform::open_exit_fd(child));
  const int open_error = errno;
  pollfd watch{exit_fd.get(), POLLIN, 0};
  if (exit_fd) {
    EXPECT_EQ(::poll(&watch, 1, 0), 0) << "readable while the child runs";
  }
  ASSERT_EQ(::write(gate_write.get(), "x", 1), 1);
  if (exit_fd) {
    EXPECT_EQ(::poll(&watch, 1, 10'000), 1) << "not readable after the exit";
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  if (!VESK_HAVE_PIDFD_OPEN && !VESK_HAVE_SYS_PIDFD_OPEN) {
    EXPECT_FALSE(exit_fd);
    EXPECT_EQ(open_error, ENOSYS);
  } else if (!exit_fd) {
    GTEST_SKIP() << "the kernel has no pidfd_open: " << std::strerror(open_error);
  }
}

// Signal names

struct SignalCase {
  int number;
  const char* name;
};

class SignalNameTest : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalNameTest, ChosenAndFallbackAgree) {
  EXPECT_EQ(platform::signal_name(GetParam().number), GetParam().name);
  EXPECT_EQ(platform::fallback::signal_name(GetParam().number), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Table, SignalNameTest,
                         testing::Values(SignalCase{SIGKILL, "SIGKILL"}, SignalCase{SIGTERM, "SIGTERM"},
                                         SignalCase{SIGSEGV, "SIGSEGV"}, SignalCase{SIGABRT, "SIGABRT"},
                                         SignalCase{SIGPIPE, "SIGPIPE"}, SignalCase{SIGCHLD, "SIGCHLD"},
                                         SignalCase{0, ""}, SignalCase{-1, ""}, SignalCase{100'000, ""}));

// Wherever the system names signals itself, the table gives the same names.
TEST(SignalName, FallbackTableMatchesTheSystemForEveryNameItKnows) {
  for (int number = 1; number < NSIG; ++number) {
    const std::string from_table = platform::fallback::signal_name(number);
    if (!from_table.empty()) {
      EXPECT_EQ(from_table, platform::signal_name(number)) << number;
    }
  }
}

// Random bytes

TEST(RandomBytes, TwoDrawsDiffer) {
  std::array<unsigned char, 32> first{}, second{};
  ASSERT_TRUE(platform::random_bytes(first.data(), first.size())) << std::strerror(errno);
  ASSERT_TRUE(platform::random_bytes(second.data(), second.size())) << std::strerror(errno);
  EXPECT_NE(first, second);
  EXPECT_TRUE(platform::random_bytes(nullptr, 0));
}

struct DeviceCase {
  const char* name;
  std::string device;  // "<dir>" is replaced by a fresh folder
  bool filled;
  int error;
};

class RandomDeviceTest : public testing::TestWithParam<DeviceCase> {};

TEST_P(RandomDeviceTest, FillsOrSaysWhy) {
  const testkit::TempDir temp("platform-random");
  write_file(temp.path() / "short", "abc");
  std::string device = GetParam().device;
  if (device.starts_with("<dir>")) device = temp.path().string() + device.substr(5);
  std::array<unsigned char, 6> bytes{};
  errno = -1;
  EXPECT_EQ(platform::fallback::random_bytes_from_device(bytes.data(), bytes.size(), device.c_str()),
            GetParam().filled);
  if (!GetParam().filled) {
    EXPECT_EQ(errno, GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RandomDeviceTest,
                         testing::Values(DeviceCase{"urandom", "/dev/urandom", true, 0},
                                         DeviceCase{"missing", "<dir>/none", false, ENOENT},
                                         DeviceCase{"short", "<dir>/short", false, 0},
                                         DeviceCase{"folder", "<dir>", false, EISDIR}),
                         [](const auto& row) { return std::string(row.param.name); });

// Flushing

struct FlushCase {
  const char* name;
  int error;  // 0: flushed
};

class FlushTest : public testing::TestWithParam<FlushCase> {};

TEST_P(FlushTest, FlushesFilesAndFoldersAndRefusesTheRest) {
  const testkit::TempDir temp("platform-flush");
  write_file(temp.path() / "file", "content");
  const std::string kind = GetParam().name;
  UniqueFd fd;
  int fds[2];
  if (kind == "file") fd.reset(::open((temp.path() / "file").c_str(), O_WRONLY | O_CLOEXEC));
  if (kind == "folder") fd.reset(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (kind == "pipe" && platform::pipe_cloexec(fds) == 0) {
    fd.reset(fds[1]);
    ::close(fds[0]);
  }
  if (kind != "closed") {
    ASSERT_TRUE(fd) << kind;
  }
  errno = 0;
  EXPECT_EQ(platform::flush_to_storage(fd.get()), GetParam().error == 0 ? 0 : -1);
  EXPECT_EQ(errno, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Table, FlushTest,
                         testing::Values(FlushCase{"file", 0}, FlushCase{"folder", 0}, FlushCase{"pipe", EINVAL},
                                         FlushCase{"closed", EBADF}),
                         [](const auto& row) { return std::string(row.param.name); });

// A folder held as a base

TEST(OpenAsBase, OpensBelowAHeldFolder) {
  const testkit::TempDir temp("platform-base");
  fs::create_directory(temp.path() / "held");
  write_file(temp.path() / "held" / "inside", "x");
  const UniqueFd held(::open((temp.path() / "held").c_str(), platform::OPEN_AS_BASE | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held) << std::strerror(errno);
  const UniqueFd inside(::openat(held.get(), "inside", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(inside) << std::strerror(errno);
}

// What the fallback costs: a folder one may enter but not list cannot be held.
TEST(OpenAsBase, NeedsReadPermissionOnlyWithoutOPath) {
  const testkit::TempDir temp("platform-base");
  const fs::path folder = temp.path() / "enter-only";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_exec);
  const platform::WithoutFileModeOverride modes_bind;
  if (!modes_bind.active()) GTEST_SKIP() << "cannot make root heed file modes";
  errno = 0;
  const UniqueFd held(::open(folder.c_str(), platform::OPEN_AS_BASE | O_DIRECTORY | O_CLOEXEC));
  if (VESK_HAVE_O_PATH) {
    EXPECT_TRUE(held) << std::strerror(errno);
  } else {
    EXPECT_FALSE(held);
    EXPECT_EQ(errno, EACCES);
  }
}

// File times

TEST(ModificationTime, KeepsNanosecondsWhereTheSystemDoes) {
  const testkit::TempDir temp("platform-time");
  const fs::path file = temp.path() / "file";
  write_file(file, "x");
  const timespec set[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), set, 0), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const timespec got = platform::modification_time(st);
  EXPECT_EQ(got.tv_sec, 1'700'000'000);
  EXPECT_EQ(got.tv_nsec, VESK_HAVE_STAT_MTIM || VESK_HAVE_STAT_MTIMESPEC ? 123'456'789 : 0);
}

// Root and file modes

TEST(WithoutFileModeOverride, AnUnreadableFileStaysUnreadableWhileActive) {
  const testkit::TempDir temp("platform-modes");
  const fs::path file = temp.path() / "unreadable";
  write_file(file, "secret", fs::perms::none);
  {
    const platform::WithoutFileModeOverride modes_bind;
    if (!modes_bind.active()) GTEST_SKIP() << "cannot make root heed file modes";
    errno = 0;
    EXPECT_FALSE(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_EQ(errno, EACCES);
  }
  // Root has its power back; everyone else never had it.
  EXPECT_EQ(static_cast<bool>(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC))), ::geteuid() == 0);
}

// One's own executable

TEST(OwnExecutable, IsThisTestProgram) {
  std::error_code ec;
  const fs::path self = platform::own_executable(ec);
  ASSERT_FALSE(ec) << platform::own_executable_source() << ": " << ec.message();
  EXPECT_EQ(self.filename(), "platform_tests");
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self, fs::canonical(self));
  const std::string_view expected_source = VESK_HAVE_PROC_SELF_EXE           ? "/proc/self/exe"
                                           : VESK_HAVE_NS_GET_EXECUTABLE_PATH ? "_NSGetExecutablePath"
                                                                              : "argv[0]";
  EXPECT_EQ(platform::own_executable_source(), expected_source);
}

struct Argv0Case {
  const char* name;
  std::string argv0;        // "<dir>" is replaced by the fixture folder
  std::string start;        // below the fixture folder
  std::string search_path;  // "<dir>" replaced as above
  const char* found;        // below the fixture folder; nullptr: not found
};

class Argv0Test : public testing::TestWithParam<Argv0Case> {};

// <dir>/bin/program (executable), <dir>/bin/data (not), <dir>/bin/alias -> program.
TEST_P(Argv0Test, FindsWhatTheShellStarted) {
  const testkit::TempDir temp("platform-argv0");
  const fs::path dir = fs::canonical(temp.path());
  fs::create_directories(dir / "bin");
  write_file(dir / "bin" / "program", "", fs::perms::owner_all);
  write_file(dir / "bin" / "data", "");
  fs::create_symlink("program", dir / "bin" / "alias");
  const auto fill = [&](std::string text) {
    for (std::size_t at; (at = text.find("<dir>")) != std::string::npos;) text.replace(at, 5, dir.string());
    return text;
  };
  const Argv0Case& c = GetParam();
  std::error_code ec;
  const fs::path found = platform::fallback::executable_from_argv0(fill(c.argv0), dir / c.start, fill(c.search_path), ec);
  if (c.found) {
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(found, dir / c.found);
  } else {
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(found.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Argv0Test,
    testing::Values(Argv0Case{"absolute", "<dir>/bin/program", "", "", "bin/program"},
                    Argv0Case{"relative_to_the_start", "bin/program", "", "", "bin/program"},
                    Argv0Case{"dot_dot_resolved", "./bin/../bin/program", "", "", "bin/program"},
                    Argv0Case{"link_resolved", "bin/alias", "", "", "bin/program"},
                    Argv0Case{"searched_in_path", "program", "", "/nonexistent:<dir>/bin", "bin/program"},
                    Argv0Case{"relative_path_entry", "program", "", "bin", "bin/program"},
                    Argv0Case{"empty_entry_is_the_start", "program", "bin", "/nonexistent:", "bin/program"},
                    Argv0Case{"not_executable_skipped", "data", "", "<dir>/bin", nullptr},
                    Argv0Case{"not_executable_by_path", "bin/data", "", "", nullptr},
                    Argv0Case{"not_in_path", "program", "", "/nonexistent", nullptr},
                    Argv0Case{"missing", "bin/none", "", "", nullptr},
                    Argv0Case{"empty", "", "", "<dir>/bin", nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace

int main(int argc, char** argv) {
  platform::note_argv0(argv[0]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
