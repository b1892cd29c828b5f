#pragma once

#ifndef _WIN32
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

// A pid that was just in use and is now free: a reaped child's.
inline pid_t dead_pid() {
#ifdef _WIN32
  // No fork: a stand-in run that has ended.
  std::error_code ec;
  const fs::path beside = platform::own_executable(ec).parent_path() / VESK_BINARY;
  testkit::ChildCommand command;
  command.program = beside;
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
