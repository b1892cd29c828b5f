// Removal of a tree deeper than the descriptors and the stack allow
// recursion: it goes whole, under a small stack and few descriptors.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "testkit/environment.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int deep_levels = 100'000;
constexpr std::size_t small_stack = 4U << 20U;
constexpr rlim_t few_descriptors = 64;
constexpr const char* memory_folder = "/dev/shm";

// `levels` nested folders below `root`, made holding one descriptor at a time;
// a file lies at the bottom.
void make_deep_tree(const fs::path& root, int levels) {
  testkit::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder) << std::strerror(errno);
  for (int level = 0; level < levels; ++level) {
    ASSERT_EQ(::mkdirat(folder.get(), "d", 0700), 0) << "level " << level << ": " << std::strerror(errno);
    folder.reset(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder) << "level " << level << ": " << std::strerror(errno);
  }
  const testkit::UniqueFd file(::openat(folder.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file) << std::strerror(errno);
}

struct Removing {
  testkit::TempDir* dir;
  std::string reported = "not run";
};

// Where folders come and go fast: on a disk mounted with discard each rmdir
// waits for the device, and 100,000 of them take minutes.
std::optional<testkit::ScopedEnv> in_memory_temp_folder() {
  std::error_code error;
  if (!fs::is_directory(memory_folder, error) || ::access(memory_folder, W_OK) != 0) return std::nullopt;
  std::optional<testkit::ScopedEnv> env(std::in_place);
  env->set("TMPDIR", memory_folder);
  return env;
}

TEST(TempDirDeepTree, HundredThousandLevelsGoUnderASmallStackWithFewDescriptors) {
  const auto temp_folder = in_memory_temp_folder();
  testkit::TempDir dir("testkit-deep");
  const fs::path root = dir.path();
  make_deep_tree(root, deep_levels);
  if (HasFatalFailure()) return;

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  few.rlim_cur = std::min(few_descriptors, saved.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, small_stack);
  Removing removing{&dir};
  pthread_t thread;
  const int started = ::pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* job = static_cast<Removing*>(argument);
        job->reported = job->dir->remove();
        return nullptr;
      },
      &removing);
  if (started == 0) ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attributes);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(started, 0) << std::strerror(started);

  EXPECT_EQ(removing.reported, "");
  std::error_code error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(root, error)));
}

}  // namespace
#endif
