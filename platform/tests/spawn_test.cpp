// platform::spawn and its fork fallback, case by case, against a probe that
// reports how it was started. Windows has neither: testkit starts a child
// there with CreateProcessW, and these rows skip with that reason.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "probe.hpp"
#include "windows_lacks.hpp"

#ifndef _WIN32
#include "platform/pipe.hpp"
#include "platform/posix/fallback.hpp"
#include "platform/spawn.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd.hpp"

// Runs the same checks on two ways of starting a child, so that both must behave alike. A test
// sets up signals, attributes and pipes, starts the probe, closes its own copies of the child's
// pipe ends, reads the output to its end and then reaps the child. That order matters: reading
// before the closing would wait forever. Further tests hold extra descriptors open to see that
// none reaches the child, and try the fork fallback's closing of descriptors and its refusal of
// unsupported settings directly.
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
using SpawnFunction = std::nullptr_t;
#else
using testkit::UniqueFd;
using SpawnFunction = int (*)(pid_t&, const char*, const posix_spawnattr_t&, platform::ChildStdio, const char*,
                              char* const[], char* const[]) noexcept;
#endif

struct Variant {
  const char* name;
  // Both functions share this signature, so one test body serves either. On Windows it is a null
  // pointer type, which lets the tables compile there.
  SpawnFunction spawn;
  const char* lacking_on_windows;
};

#ifdef _WIN32
const Variant variants[] = {{"chosen", nullptr, windows_lacks::posix_spawn}, {"fork", nullptr, windows_lacks::fork}};
#else
const Variant variants[] = {{"chosen", &platform::spawn, windows_lacks::posix_spawn},
                            {"fork", &platform::fallback::spawn_by_fork, windows_lacks::fork}};
#endif

// For ours no folder is passed and the child stays in the test's own; missing names one that does
// not exist.
enum class Folder { ours, fresh, missing };
enum class Program { probe, missing, not_executable };
// What the child gets besides its stdio and folder, as flags of the settings below.
enum Settings : unsigned { inherited = 0, signals_reset = 1, own_group = 2 };

struct SpawnCase {
  const char* name;
  // An or of Settings flags, held as a plain unsigned because combining two enumerators gives a
  // number, not a Settings.
  unsigned settings;
  Folder folder;
  Program program = Program::probe;
  int error = 0;                          // what spawn returns
  const char* started_as = "sigpipe=changed usr1=blocked leader=no";  // the probe's report after cwd
};

// An ignored signal and a blocked mask both survive exec, so a child without signals_reset reports
// the state ParentState made: SIGPIPE changed, SIGUSR1 blocked. The failing rows need no report,
// as no child runs.
const SpawnCase cases[] = {
    {"plain", inherited, Folder::ours},
    {"in_a_folder", inherited, Folder::fresh},
    {"signals_reset", signals_reset, Folder::ours, Program::probe, 0, "sigpipe=default usr1=open leader=no"},
    {"own_group", own_group, Folder::ours, Program::probe, 0, "sigpipe=changed usr1=blocked leader=yes"},
    {"everything_in_a_folder", signals_reset | own_group, Folder::fresh, Program::probe, 0,
     "sigpipe=default usr1=open leader=yes"},
    {"missing_folder", inherited, Folder::missing, Program::probe, ENOENT},
    {"missing_program", inherited, Folder::fresh, Program::missing, ENOENT},
    {"not_executable", inherited, Folder::fresh, Program::not_executable, EACCES},
};

#ifndef _WIN32
// SpawnAttributes fills in every value whatever the case; these flags decide which of them take
// effect. For example, signals_reset | own_group is 3 and turns on all three flags.
short spawn_flags(unsigned settings) {
  short flags = 0;
  if ((settings & signals_reset) != 0) flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if ((settings & own_group) != 0) flags |= POSIX_SPAWN_SETPGROUP;
  return flags;
}

// Both ends are close-on-exec. Otherwise the child would inherit the write end of its own input
// and never see that input end.
struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (platform::pipe_cloexec(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

// Reads until the last write end is closed, so the caller must first close its own. An interrupted
// read is tried again; another error ends the loop and returns what had arrived.
std::string read_all(const UniqueFd& fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  ssize_t n;
  while ((n = ::read(fd.get(), buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

// The parent as the cases expect it: SIGPIPE ignored, SIGUSR1 blocked.
class ParentState {
 public:
  ParentState() {
    ::sigaction(SIGPIPE, nullptr, &saved_pipe_);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask_);
  }
  // Puts back what the constructor saved, so later tests in this process do not inherit an ignored
  // SIGPIPE or a blocked SIGUSR1.
  ~ParentState() {
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
  }
  ParentState(const ParentState&) = delete;
  ParentState& operator=(const ParentState&) = delete;

 private:
  struct sigaction saved_pipe_ {};
  sigset_t saved_mask_{};
};

class SpawnAttributes {
 public:
  // Sets SIGPIPE to go back to its default, an empty signal mask, and process group 0, which means
  // a new group led by the child. With flags of 0 none of this applies.
  explicit SpawnAttributes(short flags) {
    ::posix_spawnattr_init(&attr_);
    sigset_t defaults, empty;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigemptyset(&empty);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setsigmask(&attr_, &empty);
    ::posix_spawnattr_setpgroup(&attr_, 0);
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  // The attributes are destroyed once, by their one owner.
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t& get() const { return attr_; }

 private:
  posix_spawnattr_t attr_;
};

#endif

class SpawnTest : public testing::TestWithParam<std::tuple<Variant, SpawnCase>> {};

TEST_P(SpawnTest, StartsTheChildAsAsked) {
  const auto& [variant, c] = GetParam();
#ifdef _WIN32
  GTEST_SKIP() << variant.lacking_on_windows;
#else
  const testkit::TempDir temp("platform-spawn");
  // The child's folder is compared as text, so links in the temporary path are resolved first;
  // otherwise one folder could appear under two spellings.
  const fs::path fresh = fs::canonical(temp.path());
  std::string program = platform_probe_path().string();
  if (c.program == Program::missing) program = (fresh / "no-such-program").string();
  if (c.program == Program::not_executable) {
    program = (fresh / "data").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // spawn. It has no execute permission, which is what gives EACCES.
    std::ofstream(program) << "not a program\n";
  }
  std::optional<std::string> folder;
  if (c.folder == Folder::fresh) folder = fresh.string();
  if (c.folder == Folder::missing) folder = (fresh / "gone").string();

  // Must stand before the spawn, since the child takes its signal state from the parent at that
  // moment.
  const ParentState parent;
  const SpawnAttributes attr(spawn_flags(c.settings));
  Pipe in, out, err;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int rc = variant.spawn(pid, program.c_str(), attr.get(), {in.read_end.get(), out.write_end.get(), err.write_end.get()},
                               folder ? folder->c_str() : nullptr, argv, environ);
  // The child has its own copies now. Were ours kept, read_all would never reach the end of the
  // output.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  ASSERT_EQ(rc, c.error) << variant.name << "/" << c.name;
  // A missing folder or program is reported by spawn itself, so there is no child to feed or reap.
  if (rc != 0) return;

  const std::string input = "stdin bytes\n";
  // These few bytes fit in the pipe, so the write does not wait for the child. Should the child
  // have died already, the ignored SIGPIPE turns that into a failed expectation instead of ending
  // the test program.
  EXPECT_EQ(::write(in.write_end.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Ends the child's input, which it copies to its output until then.
  in.write_end.reset();
  // Output is read to its end before errors are touched. This works because the probe writes only
  // a few bytes to stderr, too few to fill that pipe and block.
  const std::string stdout_text = read_all(out.read_end);
  const std::string stderr_text = read_all(err.read_end);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string cwd = folder ? *folder : fs::current_path().string();
  EXPECT_EQ(stdout_text, "cwd=" + cwd + " " + c.started_as + "\n" + input);
  EXPECT_EQ(stderr_text, "to stderr");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

// Two variants by eight cases make 16 tests, with names such as fork_own_group.
INSTANTIATE_TEST_SUITE_P(Table, SpawnTest, testing::Combine(testing::ValuesIn(variants), testing::ValuesIn(cases)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

// Where the test holds a descriptor without close-on-exec, as one inherited
// from a CI runner or a make jobserver would be.
enum class Held { low, high, at_the_limit };

struct HeldCase {
  const char* name;
  Held where;
};

const HeldCase held_cases[] = {{"low", Held::low}, {"high", Held::high}, {"at_the_limit", Held::at_the_limit}};

class SpawnHeldTest : public testing::TestWithParam<std::tuple<Variant, HeldCase>> {};

TEST_P(SpawnHeldTest, PassesNoDescriptorAbove2) {
  const auto& [variant, c] = GetParam();
#ifdef _WIN32
  GTEST_SKIP() << variant.lacking_on_windows;
#else
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  // With a limit of 1024 the three cases ask for 7, 1000 and 1023, the last being the highest
  // number a descriptor can have. F_DUPFD takes the first free one from there up.
  const int lowest = c.where == Held::low ? 7 : c.where == Held::high ? 1000 : static_cast<int>(open_max) - 1;
  ASSERT_LT(lowest, open_max) << "the descriptor limit is too low for this case";
  Pipe source;
  // F_DUPFD, unlike F_DUPFD_CLOEXEC, makes one a child would inherit.
  const UniqueFd held(::fcntl(source.read_end.get(), F_DUPFD, lowest));
  ASSERT_GE(held.get(), lowest) << std::strerror(errno);
  // Were the descriptor close-on-exec, exec would close it anyway and the test would pass without
  // proving anything.
  ASSERT_EQ(::fcntl(held.get(), F_GETFD) & FD_CLOEXEC, 0);

  const SpawnAttributes attr(0);
  std::string program = platform_probe_path().string();
  std::string mode = "descriptors";
  char* argv[] = {program.data(), mode.data(), nullptr};
  for (const bool in_a_folder : {false, true}) {
    // Some systems take another way to start a child in a folder of its own.
    Pipe in, out, err;
    pid_t pid = -1;
    ASSERT_EQ(variant.spawn(pid, program.c_str(), attr.get(),
                            {in.read_end.get(), out.write_end.get(), err.write_end.get()},
                            in_a_folder ? "/" : nullptr, argv, environ),
              0);
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();
    // The probe lists the descriptors it finds open; a leaked one would show as a further number,
    // such as "0 1 2 7".
    EXPECT_EQ(read_all(out.read_end), "0 1 2")
        << variant.name << (in_a_folder ? " in a folder" : "") << " held " << held.get();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, SpawnHeldTest,
                         testing::Combine(testing::ValuesIn(variants), testing::ValuesIn(held_cases)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

TEST(CloseDescriptorsFrom, ClosesEachFromTheLowestBelowTheLimit) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::fork;
#else
  Pipe source;
  const UniqueFd below(::fcntl(source.read_end.get(), F_DUPFD, 20));
  const UniqueFd from(::fcntl(source.read_end.get(), F_DUPFD, 30));
  const UniqueFd above(::fcntl(source.read_end.get(), F_DUPFD, 40));
  // F_DUPFD may go higher than asked if numbers are taken, so this makes sure the three lie below,
  // inside and at the end of the range to be closed.
  ASSERT_TRUE(below.get() < 30 && from.get() >= 30 && from.get() < 40 && above.get() >= 40);
  // In a child of its own, which may close what the test runner holds.
  const pid_t child = ::fork();
  if (child == 0) {
    // The range includes 30 but not its upper bound, so above itself must stay open.
    platform::fallback::close_descriptors_from(30, above.get());
    // F_GETFD fails on a closed descriptor, which makes it a test for being open. The child
    // answers by exit status and leaves through _exit, so it runs none of the test program's exit
    // handlers and flushes none of its buffers.
    const bool as_asked = ::fcntl(below.get(), F_GETFD) >= 0 && ::fcntl(from.get(), F_GETFD) < 0 &&
                          ::fcntl(above.get(), F_GETFD) >= 0;
    ::_exit(as_asked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

TEST(SpawnByFork, RefusesSettingsItDoesNotCopy) {
#ifdef _WIN32
  GTEST_SKIP() << windows_lacks::fork;
#else
  // A flag the fallback does not carry out must be refused with ENOTSUP, not dropped, or the child
  // would run with other ids than the caller asked for.
  const SpawnAttributes attr(POSIX_SPAWN_RESETIDS);
  std::string program = platform_probe_path().string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(platform::fallback::spawn_by_fork(pid, program.c_str(), attr.get(), {0, 1, 2}, "/", argv, environ),
            ENOTSUP);
  // The pid is left untouched on refusal, which shows that no child was handed back.
  EXPECT_EQ(pid, -1);
#endif
}

}  // namespace
