// Removal of a tree deeper than the descriptors and the stack allow
// recursion: it goes whole, under a small stack and few descriptors. On
// Windows also a file held open without delete sharing deep in the tree.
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

#ifdef _WIN32
#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/unique_handle.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::UniqueHandle;

// Deeper than any path Windows takes (32,767 characters), and than one
// relative open can name. Wine (8) has no usable handle on a folder whose
// Unix path passes 4,096 bytes, so there the tree only passes MAX_PATH many
// times and the folders held open at once.
constexpr int deep_levels = 4'000;
constexpr int deep_levels_under_wine = 200;
constexpr const wchar_t* deep_name = L"nested-folder";

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
constexpr SIZE_T small_stack = 256U << 10U;

// `name` made in the folder `parent` (a folder when `folder`), opened.
UniqueHandle make_at(HANDLE parent, const std::wstring& name, bool folder) {
  UNICODE_STRING text{};
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = parent;
  attributes.ObjectName = &text;
  IO_STATUS_BLOCK io{};
  HANDLE made = nullptr;
  const NTSTATUS status = ::NtCreateFile(
      &made, (folder ? FILE_LIST_DIRECTORY : FILE_WRITE_DATA) | SYNCHRONIZE, &attributes, &io, nullptr,
      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_CREATE,
      (folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  EXPECT_GE(status, 0) << "NTSTATUS " << std::hex << static_cast<unsigned long>(status);
  return UniqueHandle(status >= 0 ? made : nullptr);
}

struct Removing {
  testkit::TempDir* dir;
  std::string reported = "not run";
};

TEST(TempDirDeepTree, ThousandsOfLevelsGoUnderASmallStack) {
  testkit::TempDir dir("testkit-deep");
  const fs::path root = dir.path();
  {
    UniqueHandle folder(::CreateFileW(root.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(folder) << "Windows error " << ::GetLastError();
    const int levels = under_wine() ? deep_levels_under_wine : deep_levels;
    for (int level = 0; level < levels && folder; ++level) folder = make_at(folder.get(), deep_name, true);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(make_at(folder.get(), L"bottom", false));
  }

  Removing removing{&dir};
  const UniqueHandle thread(::CreateThread(
      nullptr, small_stack,
      [](void* argument) -> DWORD {
        auto* job = static_cast<Removing*>(argument);
        job->reported = job->dir->remove();
        return 0;
      },
      &removing, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  ASSERT_TRUE(thread) << "Windows error " << ::GetLastError();
  ASSERT_EQ(::WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);

  EXPECT_EQ(removing.reported, "");
  std::error_code error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(root, error)));
}

// A file held open without delete sharing, four folders deep, beside what
// can go: its retries are counted for the whole tree, so removal ends in
// seconds (rounds per level once took minutes), and it stays with a note
// unless its holder lets go meanwhile.
struct HeldFileCase {
  const char* description;
  int released_after_ms;  // < 0: held throughout
  const char* reports;    // part of what remove() says; "" when all went
};

void PrintTo(const HeldFileCase& c, std::ostream* os) { *os << c.description; }

class TempDirHeldFileTest : public testing::TestWithParam<HeldFileCase> {};

TEST_P(TempDirHeldFileTest, EndsInSecondsAndNamesWhatStayed) {
  testkit::TempDir dir("testkit-held");
  const fs::path root = dir.path();
  const fs::path deep = root / "a" / "b" / "c" / "d";
  fs::create_directories(deep);
  fs::create_directories(root / "a" / "beside");
  std::ofstream(root / "a" / "beside" / "file") << "x";
  std::ofstream(deep / "held") << "x";
  UniqueHandle held(::CreateFileW((deep / "held").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held) << "Windows error " << ::GetLastError();
  std::thread holder;
  if (GetParam().released_after_ms >= 0) {
    holder = std::thread([&held, after = GetParam().released_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      held.reset();
    });
  }

  const auto started = std::chrono::steady_clock::now();
  const std::string reported = dir.remove();
  const auto took = std::chrono::steady_clock::now() - started;
  if (holder.joinable()) holder.join();
  held.reset();

  EXPECT_LT(took, std::chrono::seconds(20));
  std::error_code error;
  if (*GetParam().reports == '\0') {
    EXPECT_EQ(reported, "");
    EXPECT_FALSE(fs::exists(root, error));
  } else {
    EXPECT_NE(reported.find(GetParam().reports), std::string::npos) << reported;
    EXPECT_NE(reported.find("(Windows error 32)"), std::string::npos) << "a sharing violation: " << reported;
    EXPECT_TRUE(fs::exists(deep / "held", error)) << reported;
    EXPECT_FALSE(fs::exists(root / "a" / "beside", error)) << "what could go went";
  }
  fs::remove_all(root, error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TempDirHeldFileTest,
    testing::Values(HeldFileCase{"held throughout", -1, "a\\b\\c\\d\\held: "},
                    HeldFileCase{"let go while removal waits", 300, ""}),
    [](const testing::TestParamInfo<HeldFileCase>& c) {
      return std::string(c.param.released_after_ms < 0 ? "HeldThroughout" : "LetGoWhileRemovalWaits");
    });

}  // namespace
#endif
