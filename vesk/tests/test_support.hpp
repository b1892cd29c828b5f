#pragma once

#ifdef _WIN32
#include <cerrno>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/home.hpp"
#include "fixtures/spool.hpp"
#include "platform/file_mode_override.hpp"
#include "platform/own_executable.hpp"
#include "platform/path_text.hpp"
#include "testkit/child_process.hpp"
#include "testkit/environment.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace vesk::test_support {

namespace fs = std::filesystem;

// The shared fixtures: changelogs, perch records, reading the spools.
using fixtures::Perch;
using fixtures::register_perch;
using fixtures::SIX_ENTRY_CHANGELOG;
using fixtures::version_change_bodies;
using fixtures::version_change_rows_in_home;
using fixtures::with_crlf;

// A program built with the tests: Linux names it by its full path, the
// Windows build by its file name beside this program.
inline fs::path beside_this_program(const fs::path& built) {
  std::error_code ec;
  return platform::own_executable(ec).parent_path() / built;
}

// What some cases need that not every system offers.
enum class Capability {
  fifos,            // named pipes in the file system
  file_modes,       // POSIX file modes and a umask
  root_heeds_file_modes,  // modes that bind, root included
  other_users,      // uids, and root to give files away
  process_states,   // vesk_exec_with: resource limits, umask, a broken stderr
  signals,          // a child killed by a signal
  symbolic_links,   // std::filesystem makes them here
  long_arguments,   // a command line or a variable past 32767 characters
};

// Why this system lacks `capability`, or nothing when it has it.
inline std::optional<std::string> lacking(Capability capability) {
  switch (capability) {
    case Capability::symbolic_links: {
      // Asked of the system itself: MinGW's library cannot make one, MSVC's can
      // where the user may.
      static const std::optional<std::string> why = [] {
        const testkit::TempDir probe("vesk-link-probe");
        std::error_code ec;
        fs::create_symlink("target", probe.path() / "link", ec);
        if (ec) return std::optional<std::string>("cannot make a symbolic link here: " + ec.message());
        return std::optional<std::string>();
      }();
      return why;
    }
    case Capability::file_modes:
    case Capability::root_heeds_file_modes:
#ifdef _WIN32
      return "Windows has no POSIX file modes (only a read-only attribute)";
#else
      if (capability == Capability::root_heeds_file_modes && !platform::WithoutFileModeOverride().active()) {
        return "cannot make root heed file modes";
      }
      return std::nullopt;
#endif
#ifdef _WIN32
    case Capability::fifos:
      return "Windows has no FIFOs";
    case Capability::other_users:
      return "Windows has no uids and no root";
    case Capability::process_states:
      return "vesk_exec_with sets resource limits, the umask and descriptors through exec, which Windows lacks";
    case Capability::signals:
      return "Windows has no signals such as SIGKILL";
    case Capability::long_arguments:
      return "Windows takes at most 32767 characters in a command line or a variable";
#else
    case Capability::long_arguments:
    case Capability::fifos:
    case Capability::other_users:
    case Capability::process_states:
    case Capability::signals:
      return std::nullopt;
#endif
  }
  return std::nullopt;
}

// Skips the current test, with the reason, where the system lacks `capability`.
#define VESK_SKIP_WITHOUT(capability)                                          \
  do {                                                                          \
    if (const auto vesk_lacking = ::vesk::test_support::lacking(capability)) { \
      GTEST_SKIP() << *vesk_lacking;                                            \
    }                                                                           \
  } while (false)

// Whether `command` needs Capability::long_arguments.
inline bool needs_long_arguments(const testkit::ChildCommand& command) {
  constexpr std::size_t windows_limit = 32767;
  std::size_t line = command.program.native().size();
  for (const std::string& arg : command.args) line += arg.size() + 3;  // a space and quotes
  bool long_variable = false;
  for (const auto& edit : command.env_edits) long_variable |= edit.value && edit.value->size() >= windows_limit;
  return line >= windows_limit || long_variable;
}

// No variable names a home: each is `value` (nothing: removed), and what
// vesk says then.
inline testkit::EnvEdits home_variables(const std::optional<std::string>& value) {
  return {{"KOV_HOME", value}, {"USERPROFILE", value}, {"HOME", value}};
}
#ifdef _WIN32
inline constexpr std::string_view no_home_note = "neither KOV_HOME, USERPROFILE nor HOME is set";
#else
inline constexpr std::string_view no_home_note = "neither KOV_HOME nor HOME is set";
#endif

// What only POSIX makes; reached only past VESK_SKIP_WITHOUT of its capability.
inline bool running_as_root() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}
inline int make_fifo(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  errno = ENOSYS;
  return -1;
#else
  return ::mkfifo(path.c_str(), 0644);
#endif
}
inline int change_owner(const fs::path& path, int uid, int gid) {
#ifdef _WIN32
  (void)path, (void)uid, (void)gid;
  errno = ENOSYS;
  return -1;
#else
  return ::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
#endif
}
// What testkit's kill ends a child with; on Windows it ends the child at once
// whatever it is given.
#ifdef _WIN32
inline constexpr int kill_signal = 9;
#else
inline constexpr int kill_signal = SIGKILL;
#endif

// A pid that was just in use and is now free: a reaped child's.
inline pid_t dead_pid() {
#ifdef _WIN32
  // No fork: a stand-in run that has ended.
  testkit::ChildCommand command;
  command.program = beside_this_program(VESK_BINARY);
  command.args = {"--help"};
  testkit::ChildProcess child(command);
  const auto pid = static_cast<pid_t>(child.pid());
  child.wait();
  return pid;
#else
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
#endif
}

// Whole files, exact bytes; both throw naming the path and errno.
using testkit::read_file;
using testkit::write_file;

// Sets or removes variables of our environment and puts them back on scope exit.
using ScopedEnv = testkit::ScopedEnv;

// Root reads and writes through any file mode. While this lives, the calling
// thread does without that power where the system can drop it; active() is
// false when it could not be dropped.
using WithoutFileModeOverride = platform::WithoutFileModeOverride;

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_dir_.emplace("vesk-unit");
    home_ = temp_dir_->path();
  }
  void TearDown() override { temp_dir_.reset(); }

  std::optional<testkit::TempDir> temp_dir_;
  fs::path home_;
};

}  // namespace vesk::test_support
