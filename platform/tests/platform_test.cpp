// The platform layer's facilities, each chosen variant beside the portable
// fallback it replaces, so both are tested in every build. On Windows the
// same cases test its own half; what Windows lacks skips there, with why.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/flush.hpp"
#include "platform/own_executable.hpp"
#include "platform/path_text.hpp"
#include "platform/pipe.hpp"
#include "platform/process_alive.hpp"
#include "platform/random_bytes.hpp"
#include "platform/signal_name.hpp"
#ifdef _WIN32
#include "platform/wide_text.hpp"
#endif
#include "probe.hpp"
#include "testkit/child_process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd.hpp"
#include "windows_lacks.hpp"

#ifndef _WIN32
#include "platform/child_exit.hpp"
#include "platform/config.hpp"
#include "platform/file_mode_override.hpp"
#include "platform/attach_guard.hpp"
#include "platform/file_time.hpp"
#include "platform/open_base.hpp"
#include "platform/posix/fallback.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using testkit::UniqueFd;

// The stream is a temporary, so the file is written and closed before its mode changes. That order
// lets a caller ask for a mode that forbids writing, such as perms::none.
void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_read |
                                                                                      fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary) << content;
  // On POSIX this replaces the whole mode, so the umask has no say in the result. It throws when
  // the file does not exist, which also reports a failed creation above.
  fs::permissions(path, perms);
}

// Descriptors as each system's C library offers them.
#ifdef _WIN32
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }
// A child gets it: the handle is inheritable.
bool reaches_children(int fd) {
  DWORD flags = 0;
  // A failed query gives false, the same answer as for a handle that is not inherited.
  return ::GetHandleInformation(handle_of(fd), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}
int write_some(int fd, const char* bytes, unsigned size) { return ::_write(fd, bytes, size); }
int read_some(int fd, char* bytes, unsigned size) { return ::_read(fd, bytes, size); }
// _O_BINARY keeps the runtime from translating line ends, and _O_NOINHERIT keeps the handle from
// children, as O_CLOEXEC does in the POSIX half.
int open_to_write(const fs::path& file) { return ::_wopen(file.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT); }
// A C runtime descriptor over a folder's handle: _wopen opens no folder.
int open_folder(const fs::path& folder) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  const HANDLE handle = ::CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null. Returning -1 gives callers
  // the same failure value as open.
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // The descriptor takes over the handle: closing the descriptor closes both, so the handle must
  // not be closed separately.
  return ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDONLY);
}
#else
// When fcntl fails it returns -1, which has every bit set, FD_CLOEXEC among them, so a bad
// descriptor counts as not reaching children.
bool reaches_children(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0; }
int write_some(int fd, const char* bytes, unsigned size) { return static_cast<int>(::write(fd, bytes, size)); }
int read_some(int fd, char* bytes, unsigned size) { return static_cast<int>(::read(fd, bytes, size)); }
int open_to_write(const fs::path& file) { return ::open(file.c_str(), O_WRONLY | O_CLOEXEC); }
// O_DIRECTORY makes the open fail on anything that is not a folder, instead of returning a
// descriptor for a plain file.
int open_folder(const fs::path& folder) { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
#endif

// Pipes

struct PipeVariant {
  const char* name;
  // noexcept is part of the pointer's type, so a variant that may throw does not compile as a row.
  int (*make)(int[2]) noexcept;  // nullptr where the system has no such variant
};

class PipeTest : public testing::TestWithParam<PipeVariant> {};

// What is written to `write_fd` can be read from `read_fd`.
void expect_carries_bytes(int write_fd, int read_fd) {
  ASSERT_EQ(write_some(write_fd, "abc", 3), 3);
  std::array<char, 3> got{};
  ASSERT_EQ(read_some(read_fd, got.data(), got.size()), 3);
  EXPECT_EQ(std::string(got.data(), got.size()), "abc");
}

// On Windows "close-on-exec" is a handle no child inherits.
TEST_P(PipeTest, BothEndsAreCloseOnExecAndCarryBytes) {
  if (GetParam().make == nullptr) GTEST_SKIP() << windows_lacks::cloexec_gap;
  int fds[2] = {-1, -1};
  ASSERT_EQ(GetParam().make(fds), 0) << std::strerror(errno);
  const UniqueFd read_end(fds[0]), write_end(fds[1]);
  EXPECT_FALSE(reaches_children(read_end.get()));
  EXPECT_FALSE(reaches_children(write_end.get()));
  expect_carries_bytes(write_end.get(), read_end.get());
}

#ifdef _WIN32
const PipeVariant pipe_variants[] = {{"chosen", &platform::pipe_cloexec}, {"fallback", nullptr}};
#else
const PipeVariant pipe_variants[] = {{"chosen", &platform::pipe_cloexec},
                                     {"fallback", &platform::fallback::pipe_cloexec}};
#endif

// The row's name becomes the end of the test's name, as in ".../chosen". It must be unique in the
// table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, PipeTest, testing::ValuesIn(pipe_variants),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(UniqueFdDuplicate, IsCloseOnExecAndSharesTheFile) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(platform::pipe_cloexec(fds), 0) << std::strerror(errno);
  const UniqueFd read_end(fds[0]), write_end(fds[1]);
  const UniqueFd copy = write_end.duplicate();
  ASSERT_TRUE(copy) << std::strerror(errno);
  EXPECT_NE(copy.get(), write_end.get());
  EXPECT_FALSE(reaches_children(copy.get()));
  expect_carries_bytes(copy.get(), read_end.get());
}

// A child's exit

#ifndef _WIN32
// A child of ours that runs until released, then exits 0.
class GatedChild {
 public:
  GatedChild() {
    int gate[2];
    if (platform::pipe_cloexec(gate) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    gate_read_.reset(gate[0]);
    gate_write_.reset(gate[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte;
      ::_exit(::read(gate_read_.get(), &byte, 1) == 1 ? 0 : 1);
    }
    gate_read_.reset();
  }
  ~GatedChild() {
    release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  GatedChild(const GatedChild&) = delete;
  GatedChild& operator=(const GatedChild&) = delete;
  pid_t pid() const { return pid_; }
  void release() {
    if (gate_write_) static_cast<void>(::write(gate_write_.get(), "x", 1));
    gate_write_.reset();
  }
  // Blocks until it has ended, leaving it to be reaped.
  void await_end() {
    release();
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }

 private:
  UniqueFd gate_read_, gate_write_;
  pid_t pid_ = -1;
};

// 0 when `fd` has nothing to report, 1 once the child's exit shows.
int poll_exit(const UniqueFd& fd, int timeout_ms) {
  pollfd watch{fd.get(), POLLIN, 0};
  int ready;
  // SIGCHLD itself may cut the wait short.
  while ((ready = ::poll(&watch, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return ready;
}
#endif

struct ExitFdVariant {
  const char* name;
  int (*open)(pid_t) noexcept;
};

#ifdef _WIN32
const ExitFdVariant exit_fd_variants[] = {{"chosen", nullptr}, {"sigchld", nullptr}};
#else
const ExitFdVariant exit_fd_variants[] = {{"chosen", &platform::open_exit_fd},
                                          {"sigchld", &platform::fallback::open_exit_fd_by_sigchld}};
#endif

class ExitFdTest : public testing::TestWithParam<ExitFdVariant> {};

TEST_P(ExitFdTest, ReportsTheExitOfItsOwnChildOnly) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::pidfd;
#else
  const auto open = GetParam().open;
  std::array<GatedChild, 3> children;
  std::array<UniqueFd, 3> exit_fds;
  for (std::size_t i = 0; i < children.size(); ++i) {
    exit_fds[i].reset(open(children[i].pid()));
    ASSERT_TRUE(exit_fds[i]) << std::strerror(errno);
    EXPECT_EQ(poll_exit(exit_fds[i], 0), 0) << "child " << i << " shows an exit while it runs";
  }
  children[1].release();
  // No timeout short enough to pass by polling: the wake itself is what ends the wait.
  EXPECT_EQ(poll_exit(exit_fds[1], 10'000), 1) << "the ended child's exit does not show";
  children[1].await_end();
  EXPECT_EQ(poll_exit(exit_fds[0], 0), 0) << "another child's exit shows for child 0";
  EXPECT_EQ(poll_exit(exit_fds[2], 0), 0) << "another child's exit shows for child 2";
  children[0].release();
  children[2].release();
  EXPECT_EQ(poll_exit(exit_fds[0], 10'000), 1);
  EXPECT_EQ(poll_exit(exit_fds[2], 10'000), 1);
#endif
}

TEST_P(ExitFdTest, ReportsAnExitThatCameBeforeTheAsking) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::pidfd;
#else
  GatedChild child;
  child.await_end();
  const UniqueFd exit_fd(GetParam().open(child.pid()));
  ASSERT_TRUE(exit_fd) << std::strerror(errno);
  EXPECT_EQ(poll_exit(exit_fd, 0), 1);
#endif
}

INSTANTIATE_TEST_SUITE_P(Variants, ExitFdTest, testing::ValuesIn(exit_fd_variants),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ExitFdBySigchld, KeepsTheHandlerThatWasThereBefore) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::fork;
#else
  // In a process of its own: the handler is installed once per process.
  testkit::ChildCommand command;
  command.program = platform_probe_path();
  command.args = {"sigchld-chain"};
  const testkit::CapturedOutput run = testkit::run_child(command);
  EXPECT_EQ(run.stdout_bytes, "exit seen, earlier handler called\n") << run.stderr_bytes;
  EXPECT_EQ(run.status.code, 0);
#endif
}

// Whether a process runs

struct AliveCase {
  // Names the test and also selects, in the test body, how the id is obtained. A new row needs a
  // matching branch there unless it is to ask about id 0.
  const char* name;
  bool alive;
};

class ProcessAliveTest : public testing::TestWithParam<AliveCase> {};

// An ended child is asked about while its owner still holds it (on Windows
// its handle, so the id is not reused): Windows, and Wine even more so, then
// opens the process. One that ended with 259 (Windows' STILL_ACTIVE) has
// ended too.
TEST_P(ProcessAliveTest, RunsOnlyWhileTheProcessDoes) {
  const std::string name = GetParam().name;
  std::int64_t pid = 0;
  std::optional<testkit::ChildProcess> ended;
  if (name == "own_process") pid = platform::own_process_id();
  if (name == "ended_child") {
    ended.emplace(testkit::ChildCommand{platform_probe_path(), {"own-executable"}, {}, {}, {}, {}});
    ASSERT_TRUE(ended->wait().status.success());
    pid = ended->pid();
  }
  if (name == "ended_with_259") {
    ended.emplace(testkit::ChildCommand{platform_probe_path(), {"exit", "259"}, {}, {}, {}, {}});
    ASSERT_FALSE(ended->wait().status.success());
    pid = ended->pid();
  }
  if (name == "negative") pid = -1;
  if (name == "past_32_bits") pid = std::int64_t{1} << 40;
  EXPECT_EQ(platform::process_alive(pid), GetParam().alive) << pid;
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessAliveTest,
                         testing::Values(AliveCase{"own_process", true}, AliveCase{"ended_child", false},
                                         AliveCase{"ended_with_259", false},
                                         AliveCase{"zero", false}, AliveCase{"negative", false},
                                         AliveCase{"past_32_bits", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// Signal names

struct SignalCase {
  int number;
  const char* name;
};

class SignalNameTest : public testing::TestWithParam<SignalCase> {};

// The POSIX fallback's table gives the same names as the system's own.
TEST_P(SignalNameTest, ChosenAndFallbackAgree) {
  // signal_name returns a std::string, so this compares text and not pointers. An empty name in
  // the row stands for a number without one.
  EXPECT_EQ(platform::signal_name(GetParam().number), GetParam().name);
#ifndef _WIN32
  EXPECT_EQ(platform::fallback::signal_name(GetParam().number), GetParam().name);
#endif
}

// Windows has the C runtime's few; an NTSTATUS such as 0xC0000005 is an exit
// code there, never a signal.
#ifdef _WIN32
const SignalCase signal_cases[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"},     {SIGSEGV, "SIGSEGV"},
                                   {SIGABRT, "SIGABRT"}, {SIGBREAK, "SIGBREAK"},   {SIGFPE, "SIGFPE"},
                                   {0, ""},              {-1073741819, ""},        {100'000, ""}};
#else
// The last three rows lie outside the signal numbers: zero, below and far above. A lookup that
// indexes by number has to check both ends of its range.
const SignalCase signal_cases[] = {{SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGSEGV, "SIGSEGV"},
                                   {SIGABRT, "SIGABRT"}, {SIGPIPE, "SIGPIPE"}, {SIGCHLD, "SIGCHLD"},
                                   {0, ""},              {-1, ""},             {100'000, ""}};
#endif

// No name function is given, so the rows are numbered. Their own names would not do, because three
// of them are empty.
INSTANTIATE_TEST_SUITE_P(Table, SignalNameTest, testing::ValuesIn(signal_cases));

// Wherever the system names signals itself, the table gives the same names.
TEST(SignalName, FallbackTableMatchesTheSystemForEveryNameItKnows) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::signals;
#else
  // Signal 0 does not exist, and NSIG itself is left out as the upper bound.
  for (int number = 1; number < NSIG; ++number) {
    const std::string from_table = platform::fallback::signal_name(number);
    // The comparison runs one way: a number the table does not know is passed over, so the system
    // may know more names than the table.
    if (!from_table.empty()) {
      EXPECT_EQ(from_table, platform::signal_name(number)) << number;
    }
  }
#endif
}

// Random bytes

TEST(RandomBytes, TwoDrawsDiffer) {
  // Both arrays start as zeros, so a function that reports success without writing anything leaves
  // them equal and fails the test. Two real draws of 32 bytes match by chance once in 2 to the
  // power of 256.
  std::array<unsigned char, 32> first{}, second{};
  ASSERT_TRUE(platform::random_bytes(first.data(), first.size())) << std::strerror(errno);
  ASSERT_TRUE(platform::random_bytes(second.data(), second.size())) << std::strerror(errno);
  EXPECT_NE(first, second);
  // Asking for nothing succeeds even with a null buffer.
  EXPECT_TRUE(platform::random_bytes(nullptr, 0));
}

struct DeviceCase {
  const char* name;
  std::string device;  // "<dir>" is replaced by a fresh folder
  bool filled;
  // The errno expected after a failure; it is not looked at when the row expects the buffer to be
  // filled.
  int error;
};

class RandomDeviceTest : public testing::TestWithParam<DeviceCase> {};

TEST_P(RandomDeviceTest, FillsOrSaysWhy) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::dev_urandom;
#else
  const testkit::TempDir temp("platform-random");
  // Three bytes, fewer than the six asked for below, so the source ends before the buffer is full.
  write_file(temp.path() / "short", "abc");
  std::string device = GetParam().device;
  // The marker is five characters long, so "<dir>/short" keeps "/short" and that is appended to
  // the folder's path.
  if (device.starts_with("<dir>")) device = temp.path().string() + device.substr(5);
  std::array<unsigned char, 6> bytes{};
  // A value no system call sets. The "short" row expects 0, and finding it shows that the function
  // sets errno itself when the source ends early instead of leaving an old value.
  errno = -1;
  EXPECT_EQ(platform::fallback::random_bytes_from_device(bytes.data(), bytes.size(), device.c_str()),
            GetParam().filled);
  if (!GetParam().filled) {
    EXPECT_EQ(errno, GetParam().error);
  }
#endif
}

// The "folder" row fails later than "missing": a folder can be opened for reading, and it is the
// read that gives EISDIR.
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

// A pipe is refused rather than waited on: on Windows flushing one would wait
// for its reader.
TEST_P(FlushTest, FlushesFilesAndFoldersAndRefusesTheRest) {
  const testkit::TempDir temp("platform-flush");
  write_file(temp.path() / "file", "content");
  const std::string kind = GetParam().name;
  // Stays empty in the "closed" row, which hands the empty descriptor to the flush and expects
  // EBADF.
  UniqueFd fd;
  int fds[2];
  if (kind == "file") fd.reset(open_to_write(temp.path() / "file"));
  if (kind == "folder") fd.reset(open_folder(temp.path()));
  if (kind == "pipe" && platform::pipe_cloexec(fds) == 0) {
    fd.reset(fds[1]);
    // Takes the read end only to close it when this block ends. The write end alone stays open for
    // the flush.
    UniqueFd read_end(fds[0]);
  }
  // Keeps a failed setup apart from a failed flush. "closed" is the one row meant to have no
  // descriptor.
  if (kind != "closed") {
    ASSERT_TRUE(fd) << kind;
  }
  // The rows that succeed expect errno to be 0 afterwards, so it must start at 0.
  errno = 0;
  // The flush answers 0 or -1 and leaves the reason in errno, which is why both are compared.
  EXPECT_EQ(platform::flush_to_storage(fd.get()), GetParam().error == 0 ? 0 : -1);
  EXPECT_EQ(errno, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Table, FlushTest,
                         testing::Values(FlushCase{"file", 0}, FlushCase{"folder", 0}, FlushCase{"pipe", EINVAL},
                                         FlushCase{"closed", EBADF}),
                         [](const auto& row) { return std::string(row.param.name); });

// A folder held as a base

TEST(OpenAsBase, OpensBelowAHeldFolder) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::o_path;
#else
  const testkit::TempDir temp("platform-base");
  fs::create_directory(temp.path() / "held");
  write_file(temp.path() / "held" / "inside", "x");
  const UniqueFd held(::open((temp.path() / "held").c_str(), platform::OPEN_AS_BASE | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held) << std::strerror(errno);
  // openat resolves the name against the held descriptor, not the current folder, so success shows
  // that the descriptor serves as a base.
  const UniqueFd inside(::openat(held.get(), "inside", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(inside) << std::strerror(errno);
#endif
}

// What the fallback costs: a folder one may enter but not list cannot be held.
TEST(OpenAsBase, NeedsReadPermissionOnlyWithoutOPath) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::o_path;
#else
  const testkit::TempDir temp("platform-base");
  const fs::path folder = temp.path() / "enter-only";
  fs::create_directory(folder);
  // Execute permission alone allows passing through the folder to a known name, but not reading
  // its list of entries.
  fs::permissions(folder, fs::perms::owner_exec);
  // Root passes mode checks, so the open below would succeed for it in either build. This object
  // must exist before the open and until the end of the test.
  const platform::WithoutFileModeOverride modes_bind;
  if (!modes_bind.active()) GTEST_SKIP() << "cannot make root heed file modes";
  errno = 0;
  const UniqueFd held(::open(folder.c_str(), platform::OPEN_AS_BASE | O_DIRECTORY | O_CLOEXEC));
  // The macro is tested as an ordinary value, so both branches compile in each build. An O_PATH
  // open needs no permission on the folder itself, while a read-only open needs the read bit that
  // is missing here.
  if (VESK_HAVE_O_PATH) {
    EXPECT_TRUE(held) << std::strerror(errno);
  } else {
    EXPECT_FALSE(held);
    EXPECT_EQ(errno, EACCES);
  }
#endif
}

// File times

TEST(ModificationTime, KeepsNanosecondsWhereTheSystemDoes) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::stat_times;
#else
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
#endif
}

// Root and file modes

#ifndef _WIN32
// A process of our own user, root held to the rule too, can neither write
// our memory nor our stdout through /proc once inspection is denied; while
// allowed, the same child opens both, so the probe would see a fault.
class InspectionTest : public testing::TestWithParam<bool> {};

TEST_P(InspectionTest, ASameUserChildReachesOurMemoryAndStdoutOnlyWhenAllowed) {
  if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc here";
  const bool denied = GetParam();
  const auto output =
      testkit::run_child({platform_probe_path(), {"open-own-proc", denied ? "denied" : "allowed"}, {}, {}, {}, {}});
  if (output.status.code == 77) GTEST_SKIP() << "the probe cannot give up root's power to inspect";
  if (output.status.code == 78) GTEST_SKIP() << "this system cannot deny inspection";
  const std::string expected = denied ? "mem refused\nfd/1 refused\n" : "mem opened\nfd/1 opened\n";
  EXPECT_EQ(output.stdout_bytes, expected) << output.stderr_bytes;
}

INSTANTIATE_TEST_SUITE_P(Table, InspectionTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& c) { return c.param ? "denied" : "allowed"; });
#endif

TEST(WithoutFileModeOverride, AnUnreadableFileStaysUnreadableWhileActive) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::file_modes;
#else
  const testkit::TempDir temp("platform-modes");
  const fs::path file = temp.path() / "unreadable";
  write_file(file, "secret", fs::perms::none);
  {
    // The inner block limits the object's life: the last check of this test needs it destroyed.
    const platform::WithoutFileModeOverride modes_bind;
    if (!modes_bind.active()) GTEST_SKIP() << "cannot make root heed file modes";
    errno = 0;
    // The temporary owner closes the descriptor should the open succeed against expectation.
    EXPECT_FALSE(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_EQ(errno, EACCES);
  }
  // Root has its power back; everyone else never had it.
  EXPECT_EQ(static_cast<bool>(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC))), ::geteuid() == 0);
#endif
}

// The environment

struct VariableCase {
  const char* name;
  // The variable's name in the environment, whereas `name` only labels the row. Several rows share
  // one variable, which works because each test removes it at the end.
  std::string variable;
  std::string value;
};

class VariableTest : public testing::TestWithParam<VariableCase> {};

// What is set reads back byte for byte, from either side of the C runtime
// (on Windows it keeps a copy of its own beside the system's, in wide text),
// and its removal leaves nothing.
TEST_P(VariableTest, SetReadListedAndRemoved) {
  const std::string& name = GetParam().variable;
  const std::string& value = GetParam().value;
  const std::string entry = name + "=" + value;
  // Takes a new list on each call and counts exact "name=value" entries. A count of 1 therefore
  // also rules out a duplicate.
  const auto listed = [&] {
    const auto entries = platform::environment_entries();
    return std::count(entries.begin(), entries.end(), entry);
  };
  ASSERT_EQ(platform::set_variable(name, value), 0);
  // The result is an optional, so in the "empty_value" row a variable set to nothing must come
  // back as an empty string, not as nullopt.
  EXPECT_EQ(platform::get_variable(name), value);
  EXPECT_EQ(listed(), 1);
#ifdef _WIN32
  // The runtime's copy holds no empty value: the variable is gone from it.
  const wchar_t* seen = ::_wgetenv(platform::to_wide(name).c_str());
  EXPECT_EQ(seen ? std::optional(platform::to_utf8(seen)) : std::nullopt,
            value.empty() ? std::nullopt : std::optional(value));
#else
  const char* seen = std::getenv(name.c_str());
  // getenv returns null only for a missing variable, so unlike on Windows the empty value is
  // expected here as an empty string.
  EXPECT_EQ(seen ? std::optional<std::string>(seen) : std::nullopt, value);
#endif
  ASSERT_EQ(platform::set_variable(name, std::nullopt), 0);
  EXPECT_EQ(platform::get_variable(name), std::nullopt);
  EXPECT_EQ(listed(), 0);
  EXPECT_EQ(platform::set_variable(name, std::nullopt), 0) << "removing what is not there";
}

// The "utf8_value" row has sequences of two, three and four bytes; the four-byte one takes two
// units in Windows' wide text. The long value exceeds a 4096-byte buffer.
INSTANTIATE_TEST_SUITE_P(
    Table, VariableTest,
    testing::Values(VariableCase{"ascii", "VESK_PLATFORM_TEST", "plain value"},
                    VariableCase{"utf8_value", "VESK_PLATFORM_TEST", "v\xC3\xA4lue \xE2\x9C\x93 \xF0\x9F\x98\x80"},
                    VariableCase{"utf8_name", "VESK_PLATFORM_T\xC3\x89ST", "x"},
                    VariableCase{"empty_value", "VESK_PLATFORM_TEST", ""},
                    VariableCase{"long_value", "VESK_PLATFORM_TEST", std::string(5000, 'v')}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Variable, NameEmptyOrWithAnEqualsSignIsRefused) {
  const auto before = platform::get_variable("VESK_PLATFORM_TEST");
  std::vector<std::string> names{"", "VESK_PLATFORM_TEST=x"};
#ifndef _WIN32
  // Windows takes a leading '=' as part of a name, as in its per-drive "=C:".
  names.push_back("=VESK_PLATFORM_TEST");
#endif
  for (const std::string& name : names) {
    EXPECT_EQ(platform::set_variable(name, "x"), EINVAL) << name;
  }
  EXPECT_EQ(platform::get_variable("VESK_PLATFORM_TEST"), before);
}

// One's own executable

TEST(OwnExecutable, IsThisTestProgram) {
  std::error_code ec;
  const fs::path self = platform::own_executable(ec);
  ASSERT_FALSE(ec) << platform::own_executable_source() << ": " << ec.message();
  EXPECT_EQ(self.filename(), "platform_tests" + std::string(platform::executable_suffix));
  EXPECT_TRUE(self.is_absolute());
  // A canonical path equals its own canonical form, so this fails if a symbolic link or a ".." is
  // left in the result.
  EXPECT_EQ(self, fs::canonical(self));
#ifdef _WIN32
  const std::string_view expected_source = "GetModuleFileNameW";
#else
  // The first macro that is set decides, so /proc/self/exe comes before _NSGetExecutablePath, and
  // argv[0] is expected only when neither is available.
  const std::string_view expected_source = VESK_HAVE_PROC_SELF_EXE           ? "/proc/self/exe"
                                           : VESK_HAVE_NS_GET_EXECUTABLE_PATH ? "_NSGetExecutablePath"
                                                                              : "argv[0]";
#endif
  EXPECT_EQ(platform::own_executable_source(), expected_source);
}

// A copy of the probe in a folder whose name is not ASCII reports that
// folder, in UTF-8 (on Windows: not in the ANSI code page).
TEST(OwnExecutable, NamesAFolderOutsideAsciiInUtf8) {
  const testkit::TempDir temp("platform-self");
  // The folder is made canonical because the probe reports a resolved path. The literal is split
  // after \xB8 because "b" and "e" are hex digits and would otherwise be read as part of that
  // escape.
  const fs::path folder = fs::canonical(temp.path()) / platform::path_from_text("pr\xC3\xB8" "be \xE2\x9C\x93");
  const fs::path copy = folder / platform_probe_path().filename();
  fs::create_directory(folder);
  // A copy and not a link, since a link would be resolved to the original folder. copy_file
  // carries the mode over, so the copy stays executable.
  fs::copy_file(platform_probe_path(), copy);
  const auto output = testkit::run_child({copy, {"own-executable"}, {}, {}, {}, {}});
  ASSERT_TRUE(output.status.success()) << output.status.describe() << ": " << output.stderr_bytes;
  // The probe prints the path without a line end, so the output is compared whole.
  EXPECT_EQ(output.stdout_bytes, platform::path_text(copy));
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
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::argv0_search;
#else
  const testkit::TempDir temp("platform-argv0");
  // The results have their links resolved, so the expected paths must start from a resolved folder
  // too.
  const fs::path dir = fs::canonical(temp.path());
  fs::create_directories(dir / "bin");
  // Only the execute permission matters, because the search looks at the file and nothing starts
  // it. "data" below gets the default mode, which lacks that permission.
  write_file(dir / "bin" / "program", "", fs::perms::owner_all);
  write_file(dir / "bin" / "data", "");
  // The relative target is resolved from the link's own folder, so it points to bin/program.
  fs::create_symlink("program", dir / "bin" / "alias");
  // Replaces each marker in turn: with the folder /t, "/nonexistent:<dir>/bin" becomes
  // "/nonexistent:/t/bin".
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
#endif
}

// A name with a slash is taken from the start folder, and a bare name goes through the search
// path. In "/nonexistent:" the entry after the colon is empty and means the start folder, here
// bin, so "program" is found as bin/program.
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
  // Runs before any test, because where the system has no call for it, own_executable works from
  // argv[0]. That is why the tests bring their own main.
  platform::note_argv0(argv[0]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
