/*
 * Gives a scenario a private directory and an environment pointing at it, then undoes both.
 * ScenarioBlock combines the three parts: the mutex is taken first, Sandbox makes the directory,
 * and EnvGuard saves three variables before overwriting them. The file helpers below work on any
 * path, and the sentinel functions are thin wrappers that apply them to one JSON file under the
 * root.
 */
#include "suite/frame.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "suite/text.hpp"

namespace suite {
namespace {

std::mutex env_lock;

constexpr const char* kov_home_var = "KOV_HOME";
constexpr const char* plugin_root_var = "CLAUDE_PLUGIN_ROOT";
constexpr const char* override_version_var = "KOV_OVERRIDE_PKG_VERSION";

std::optional<std::string> get_var(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty string yields an empty string, not nullopt, so restoring can tell
  // it from an absent one.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_var(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("cannot set {}={}", name, value));
  }
}

void remove_var(const char* name) {
  if (::unsetenv(name) != 0) {
    throw std::system_error(errno, std::generic_category(), fmt::format("cannot remove {}", name));
  }
}

// Never throws: it runs while failures unwind.
void restore_var(const char* name, const std::optional<std::string>& saved) noexcept {
  if (saved) {
    ::setenv(name, saved->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

std::unique_lock<std::mutex> acquire_env_lock() { return std::unique_lock<std::mutex>(env_lock); }

// Only takes the snapshot; set() makes the changes.
EnvGuard::EnvGuard()
    : kov_home_(get_var(kov_home_var)),
      plugin_root_(get_var(plugin_root_var)),
      override_version_(get_var(override_version_var)) {}

EnvGuard::EnvGuard(EnvGuard&& other) noexcept
    : kov_home_(std::move(other.kov_home_)),
      plugin_root_(std::move(other.plugin_root_)),
      override_version_(std::move(other.override_version_)),
      armed_(std::exchange(other.armed_, false)) {}

EnvGuard EnvGuard::set(const std::filesystem::path& kov_home, const std::filesystem::path& plugin_root,
                       std::optional<std::string_view> version) {
  // If the second set_var throws, for instance, this local's destructor puts KOV_HOME back during
  // unwinding.
  EnvGuard guard;  // saved before anything changes, restored even if a set fails
  set_var(kov_home_var, kov_home.string());
  set_var(plugin_root_var, plugin_root.string());
  if (version) {
    set_var(override_version_var, std::string(*version));
  } else {
    // Removed rather than left alone, so a value inherited from the caller's environment can't
    // reach the child.
    remove_var(override_version_var);
  }
  return guard;
}

EnvGuard::~EnvGuard() {
  if (!armed_) return;
  restore_var(kov_home_var, kov_home_);
  restore_var(plugin_root_var, plugin_root_);
  restore_var(override_version_var, override_version_);
}

Sandbox::Sandbox() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) throw std::system_error(ec, "cannot find the temporary directory");
  std::string pattern = (temp / "vesk-suite-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
  // afterwards. It needs a writable buffer, hence data() on a non-const string.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), fmt::format("cannot create sandbox {}", pattern));
  }
  root_ = pattern;
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// Members initialise in declaration order, and guard_ reads sandbox_.path(), so sandbox_ must stay
// declared before it. If setting the environment throws, the sandbox and the lock already built
// are released.
ScenarioBlock::ScenarioBlock(std::optional<std::string_view> version)
    : lock_(acquire_env_lock()), sandbox_(), guard_(EnvGuard::set(sandbox_.path(), sandbox_.path(), version)) {}

void write_file_exact(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), fmt::format("cannot create {}", path.string()));
  // write may accept fewer bytes than asked: if 4096 of 10000 are taken, the view shrinks to the
  // remaining 5904 and the loop goes on. An interrupted call is retried with the view unchanged.
  // Empty input skips the loop and leaves an empty file.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), fmt::format("cannot write {}", path.string()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Checked because some file systems report a failed write only at close.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), fmt::format("cannot close {}", path.string()));
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a directory, or an I/O error
      ::close(fd);
      return std::nullopt;
    }
    // Zero bytes means end of file; short reads before that are simply appended.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::filesystem::path sentinel_path(const std::filesystem::path& root) {
  return root / "last-seen-version.json";
}

std::optional<std::string> read_sentinel(const std::filesystem::path& root) {
  return read_utf8_file(sentinel_path(root));
}

void write_sentinel(const std::filesystem::path& root, std::string_view version) {
  // Doubled braces are fmt's escape for literal ones, so version 1.2.3 gives {"version":"1.2.3"}.
  write_file_exact(sentinel_path(root), fmt::format("{{\"version\":\"{}\"}}", version));
}

void write_sentinel_raw(const std::filesystem::path& root, std::string_view text) {
  write_file_exact(sentinel_path(root), text);
}

}  // namespace suite
