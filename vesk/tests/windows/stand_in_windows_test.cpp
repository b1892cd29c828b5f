// The stand-in's main paths on Windows, in process: the idle hook and the
// reminder against a home below the user's temporary folder.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_at.hpp"
#include "file_lock.hpp"
#include "hook_input.hpp"
#include "hook_idle.hpp"
#include "perch.hpp"
#include "platform/process_alive.hpp"
#include "platform/wide_text.hpp"
#include "spool.hpp"
#include "version_remind.hpp"

namespace {

namespace fs = std::filesystem;

// SetUp feeds this to the hook as the running version. The sentinel table and the changelog's top
// heading spell the same number out by hand, so a change here must be made there too.
constexpr std::string_view new_version = "1.10.10";
constexpr std::string_view changelog =
    "# Changelog\n\n"
    "## [1.10.10] - 2026-05-16\n\n- Multi-step test entry for 1.10.10.\n\n"
    "## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n\n"
    "## [1.10.8] - 2026-05-14\n\n- Entry for 1.10.8.\n";

// Sets a variable of the Win32 environment block and puts it back on scope exit.
class ScopedVariable {
 public:
  // Keeps the name pointer, not a copy of the text, so the name must outlive the object; the
  // callers pass string literals.
  ScopedVariable(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD size = ::GetEnvironmentVariableW(name, buffer, 32768);
    // On success the size leaves out the closing null; a size of 32768 or more would be the room
    // needed, with the buffer not filled. With a size of 0 previous_ stays empty, and the
    // destructor then removes the variable.
    if (size > 0 && size < 32768) previous_ = std::wstring(buffer, size);
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, previous_ ? previous_->c_str() : nullptr); }
  // A copy would put the old value back twice, the first time while the test still needs the new
  // one. With copying deleted there is no move either, which is why variables_ holds pointers.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> previous_;
};

// Binary mode keeps newlines as given, so tests can compare whole files byte for byte. A failed
// ASSERT_TRUE returns only from this helper; the calling test is marked failed but runs on.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << vesk::path_text(path);
}

// Nothing means the file could not be opened, which keeps a missing file apart from an empty one.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pid is this test process's own, so the perch names a process that is running for as long as
// the test does.
fs::path register_perch(const fs::path& home, const std::string& id, const std::string& session_id) {
  const fs::path dir = home / "veskery" / id;
  fs::create_directories(dir);
  write_file(dir / "ready", "");
  const nlohmann::ordered_json info{{"vesk_id", id},
                                    {"pid", static_cast<long long>(::GetCurrentProcessId())},
                                    {"mode", "listen"},
                                    {"session_id", session_id}};
  write_file(dir / "info.json", info.dump());
  return dir;
}

// Counts the notices queued in one perch. The result is 0 for a missing spool file and for a query
// that cannot be prepared, as well as for a spool without such rows.
std::size_t version_change_rows(const fs::path& perch_dir) {
  const fs::path spool = vesk::spool_path(perch_dir);
  if (std::error_code ec; !fs::is_regular_file(spool, ec)) return 0;
  const vesk::SqliteDb db = vesk::open_spool(spool);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM messages WHERE from_id = 'version-change'", -1, &raw,
                         nullptr) != SQLITE_OK) {
    return 0;
  }
  // Declared after db and so destroyed before it: the statement is released while its connection
  // is still open.
  const vesk::SqliteStatement count(raw);
  return sqlite3_step(raw) == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(raw, 0)) : 0;
}

// A fresh home below the temporary folder, named by `leaf` (UTF-8), made the
// home and plugin root of the process for the test.
class WindowsHome : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0U);
    // The process id keeps test processes that run at the same time out of each other's homes. The
    // leaf goes through path_from_text because a narrow string given straight to fs::path may be
    // read in the system's code page, which would garble the non-ASCII home.
    home_ = fs::path(temp) / vesk::path_from_text(GetParam() + "-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(home_);
    ASSERT_TRUE(fs::create_directories(home_));
    const std::wstring home = home_.wstring();
    // hook_idle takes only two streams, so the home and the running version have to reach it
    // through the environment. These must be set before the first run_hook.
    variables_.emplace_back(std::make_unique<ScopedVariable>(L"KOV_HOME", home));
    variables_.emplace_back(std::make_unique<ScopedVariable>(L"CLAUDE_PLUGIN_ROOT", home));
    variables_.emplace_back(
        std::make_unique<ScopedVariable>(L"KOV_OVERRIDE_PKG_VERSION", platform::to_wide(new_version)));
    // Removed for the test, so a value in the environment of whoever runs the tests cannot change
    // the outcome.
    variables_.emplace_back(std::make_unique<ScopedVariable>(L"VESK_ECHO_COMMUNE", std::nullopt));
    write_file(home_ / "CHANGELOG.md", changelog);
    // The session id is the one run_hook sends by default, so this perch should get the notice.
    // The other perch is there to show a notice that lands in the wrong place.
    own_ = register_perch(home_, "test-vesk", "test-session");
    other_ = register_perch(home_, "other-vesk", "other-session");
  }
  void TearDown() override {
    // Puts the environment back first; the removal below uses the error_code overload, so a file
    // that cannot be deleted does not throw out of the teardown.
    variables_.clear();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Runs the hook in this process and returns its exit status. notes_ is replaced on each call, so
  // after two runs it holds only the second run's stderr.
  int run_hook(std::string_view input = R"({"session_id":"test-session"})") {
    std::istringstream in{std::string(input)};
    std::ostringstream err;
    const int status = vesk::hook_idle(in, err);
    notes_ = err.str();
    return status;
  }

  fs::path sentinel() const { return home_ / "last-seen-version.json"; }

  fs::path home_, own_, other_;
  std::string notes_;
  std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

// What the hook does with each kind of sentinel.
struct SentinelCase {
  const char* name;
  std::optional<std::string> seeded;  // nothing: no sentinel at all
  std::size_t rows;                   // version-change rows in the session's perch afterwards
  // When false, the sentinel must equal the seeded bytes, so such a row has to seed one.
  bool rewritten;                     // the sentinel names the new version afterwards
};

// The running version is 1.10.10. Only 1.10.9 is an older version to tell about, hence one row; a
// missing or malformed sentinel gives no old version, so the new one is written without a notice.
const SentinelCase sentinel_cases[] = {
    {"older_version_queues_one_notice", R"({"version":"1.10.9"})", 1, true},
    {"equal_versions_do_nothing", R"({"version":"1.10.10"})", 0, false},
    {"first_install_writes_the_sentinel", std::nullopt, 0, true},
    {"malformed_sentinel_is_rewritten", "not json {", 0, true},
};

TEST_P(WindowsHome, hook_idle_by_sentinel) {
  for (const SentinelCase& c : sentinel_cases) {
    SCOPED_TRACE(c.name);
    // All cases share one home, so each starts by dropping what the last one left. fs::remove just
    // returns false when the file is absent, as on the first pass.
    fs::remove(sentinel());
    fs::remove(vesk::spool_path(own_));
    if (c.seeded) write_file(sentinel(), *c.seeded);
    EXPECT_EQ(run_hook(), 0);
    EXPECT_EQ(version_change_rows(own_), c.rows) << notes_;
    EXPECT_EQ(version_change_rows(other_), 0U);
    const std::optional<std::string> after = read_file(sentinel());
    ASSERT_TRUE(after.has_value());
    if (c.rewritten) {
      EXPECT_NE(after->find("\"version\":\"1.10.10\""), std::string::npos) << *after;
    } else {
      EXPECT_EQ(after, c.seeded);
    }
  }
}

// The first run queues the notice and moves the sentinel to 1.10.10, so the second finds equal
// versions and the count stays at 1, not 2.
TEST_P(WindowsHome, hook_idle_tells_a_change_once) {
  write_file(sentinel(), R"({"version":"1.10.9"})");
  EXPECT_EQ(run_hook(), 0);
  EXPECT_EQ(run_hook(), 0);
  EXPECT_EQ(version_change_rows(own_), 1U) << notes_;
  // No stray temporary files beside the sentinel.
  for (const auto& entry : fs::directory_iterator(home_)) {
    EXPECT_EQ(entry.path().filename().u8string().find(u8".tmp."), std::u8string::npos);
  }
}

// The session id matches neither perch, so there is nowhere to queue the notice. Keeping the old
// sentinel means the change can still be told at a later stop.
TEST_P(WindowsHome, hook_idle_without_its_perch_leaves_the_sentinel) {
  const std::string seeded = R"({"version":"1.10.9"})";
  write_file(sentinel(), seeded);
  EXPECT_EQ(run_hook(R"({"session_id":"nobody"})"), 0);
  EXPECT_EQ(version_change_rows(own_), 0U);
  EXPECT_EQ(version_change_rows(other_), 0U);
  EXPECT_EQ(read_file(sentinel()), seeded);
}

TEST_P(WindowsHome, version_remind_writes_a_semantic_version) {
  std::ostringstream err;
  EXPECT_EQ(vesk::version_remind(home_, "1.10.9", err), 0) << err.str();
  EXPECT_EQ(read_file(sentinel()), R"({"version":"1.10.9"})");
}

TEST_P(WindowsHome, version_remind_refuses_what_is_no_semantic_version) {
  std::ostringstream err;
  EXPECT_EQ(vesk::version_remind(home_, "not-a-version", err), 1);
  std::string lower = err.str();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("semver"), std::string::npos) << err.str();
  // SetUp writes no sentinel, so its absence shows the refused version was never stored.
  EXPECT_FALSE(fs::exists(sentinel()));
}

// A home whose name is plain ASCII, and one that is not (UTF-8 inside,
// UTF-16 at the Win32 boundary).
INSTANTIATE_TEST_SUITE_P(homes, WindowsHome,
                         ::testing::Values(std::string("vesk-home"), std::string("vesk-h\xC3\xB8me-\xE2\x9C\x93")),
                         [](const auto& param) { return param.index == 0 ? "ascii" : "non_ascii"; });

// Files the stand-in writes through: what is no plain file of one name is refused.
class HeldFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0U);
    dir_ = fs::path(temp) / ("vesk-held-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directories(dir_));
    held_ = vesk::open_dir(dir_);
    ASSERT_TRUE(held_.fd) << held_.problem;
  }
  void TearDown() override {
    // The folder's handle must go before the removal, since Windows does not delete a folder that
    // is held open without delete sharing.
    held_.fd.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  vesk::Opened held_;
};

// One file with two names may be read but not written, as a write would also change it under the
// other name. The last check shows the refusal comes before O_TRUNC empties the file.
TEST_F(HeldFolder, a_second_name_is_refused_for_writing) {
  write_file(dir_ / "one", "x");
  ASSERT_TRUE(::CreateHardLinkW((dir_ / "two").c_str(), (dir_ / "one").c_str(), nullptr));
  const vesk::Opened read = vesk::open_file_at(held_.fd.get(), "one", dir_ / "one", O_RDONLY);
  EXPECT_TRUE(read.fd) << read.problem;
  const vesk::Opened written = vesk::open_file_at(held_.fd.get(), "one", dir_ / "one", O_WRONLY | O_TRUNC);
  EXPECT_FALSE(written.fd);
  EXPECT_NE(written.problem.find("hard links, not one"), std::string::npos) << written.problem;
  EXPECT_EQ(read_file(dir_ / "two"), "x");
}

TEST_F(HeldFolder, names_that_leave_the_folder_are_refused) {
  // The folder exists so that the names going through it cannot fail merely because it is missing.
  // O_CREAT likewise rules out a missing file as the cause, and EINVAL shows the name itself was
  // refused.
  fs::create_directories(dir_ / "inner");
  for (const char* name : {"..", ".", "inner\\..\\..\\x", "inner/x", "C:x", ""}) {
    SCOPED_TRACE(name);
    const vesk::Opened opened = vesk::open_file_at(held_.fd.get(), name, dir_ / "x", O_WRONLY | O_CREAT);
    EXPECT_FALSE(opened.fd);
    EXPECT_EQ(opened.error, EINVAL) << opened.problem;
  }
}

TEST_F(HeldFolder, a_folder_is_no_file_and_a_file_no_folder) {
  fs::create_directories(dir_ / "folder");
  write_file(dir_ / "file", "");
  const vesk::Opened file = vesk::open_file_at(held_.fd.get(), "folder", dir_ / "folder", O_RDONLY);
  EXPECT_EQ(file.problem, (dir_ / "folder").string() + " is a folder, not a regular file");
  const vesk::Opened folder = vesk::open_dir_at(held_.fd.get(), "file", dir_ / "file");
  EXPECT_EQ(folder.problem, (dir_ / "file").string() + " is a file, not a folder");
}

// The handle in held_ is what blocks the rename, so a path checked once keeps meaning the same
// folder while it is held.
TEST_F(HeldFolder, the_held_folder_cannot_be_renamed_away) {
  const fs::path moved = dir_.string() + "-moved";
  EXPECT_FALSE(::MoveFileExW(dir_.c_str(), moved.c_str(), 0));
  EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(HeldFolder, a_file_held_without_sharing_is_reported_with_its_path) {
  write_file(dir_ / "held", "x");
  // A share mode of 0 makes Windows refuse other opens until this handle is closed. It is closed
  // right after the attempt, before the checks, so TearDown can delete the file.
  const HANDLE exclusive = ::CreateFileW((dir_ / "held").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  const vesk::Opened opened = vesk::open_file_at(held_.fd.get(), "held", dir_ / "held", O_RDONLY);
  ::CloseHandle(exclusive);
  EXPECT_FALSE(opened.fd);
  EXPECT_EQ(opened.error, EACCES);
  EXPECT_NE(opened.problem.find((dir_ / "held").string()), std::string::npos) << opened.problem;
}

TEST_F(HeldFolder, listing_tells_folders_from_files) {
  fs::create_directories(dir_ / "folder");
  write_file(dir_ / "file", "");
  const vesk::DirListing listing = vesk::list_dir(held_.fd.get());
  ASSERT_TRUE(listing.opened);
  // Exactly two entries, so the listing must leave out "." and "..".
  ASSERT_EQ(listing.entries.size(), 2U);
  for (const vesk::DirEntry& entry : listing.entries) {
    EXPECT_EQ(entry.type, entry.name == "folder" ? vesk::EntryKind::folder : vesk::EntryKind::file) << entry.name;
  }
}

TEST_F(HeldFolder, one_lock_at_a_time) {
  // The lock is free, so a wait of zero is enough. It stays held to the end of the test, and the
  // second attempt has to give up after its 20 ms by throwing.
  const vesk::FileLock first(held_.fd.get(), "lock", dir_ / "lock", std::chrono::milliseconds(0));
  // A second handle of this very process is refused as another run's would be.
  try {
    const vesk::FileLock second(held_.fd.get(), "lock", dir_ / "lock", std::chrono::milliseconds(20));
    ADD_FAILURE() << "locked twice";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string_view(e.what()).find("stayed locked by another run"), std::string_view::npos) << e.what();
  }
}

// The hook input from a pipe, as the host hands it: read to its end, or
// given up at the deadline while the writer keeps the pipe open.
TEST(HookInputPipe, read_to_the_end_or_given_up_at_the_deadline) {
  for (const bool writer_closes : {true, false}) {
    SCOPED_TRACE(writer_closes ? "writer closes" : "writer stays");
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    const std::string input = R"({"session_id":"test-session"})";
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(write_end, input.data(), static_cast<DWORD>(input.size()), &written, nullptr));
    // Closing the only write end is what gives the reader its end of input.
    if (writer_closes) ::CloseHandle(write_end);
    // The descriptor takes over read_end, so _close below closes the handle too and CloseHandle
    // must not be called on it. Binary mode keeps the runtime from translating the bytes.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fd, 0);
    const vesk::HookInput read = vesk::read_hook_input(fd, std::chrono::milliseconds(300));
    ::_close(fd);
    if (writer_closes) {
      EXPECT_EQ(read.session_id, "test-session") << read.problem;
    } else {
      ::CloseHandle(write_end);
      // The complete JSON is already in the pipe, yet no session id comes back: input counts only
      // once its end was seen, and the problem says why.
      EXPECT_FALSE(read.session_id.has_value());
      EXPECT_FALSE(read.problem.empty());
    }
  }
}

TEST(ProcessAlive, own_process_runs_and_impossible_ids_do_not) {
  EXPECT_TRUE(platform::process_alive(::GetCurrentProcessId()));
  // 0x100000000 is one more than a 32-bit process id can hold; cut down to 32 bits it would turn
  // into 0, so the range has to be checked before narrowing.
  for (const long long pid : {0LL, -1LL, 0x100000000LL}) EXPECT_FALSE(platform::process_alive(pid)) << pid;
}

}  // namespace
