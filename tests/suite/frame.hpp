#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// What every scenario block stands on: the suite-wide lock, the environment
// guard, the private sandbox and the sentinel operations.
namespace suite {

inline constexpr std::string_view NEW_VERSION = "1.10.10";
inline constexpr std::string_view PERCH_ID = "test-vesk";

// Blocks change our own environment, which every child inherits, so only one
// block runs at a time. std::mutex has no poisoning: a failed holder's
// release (by unwinding) leaves it as usable as any other.
[[nodiscard]] std::unique_lock<std::mutex> acquire_env_lock();

// Points KOV_HOME and CLAUDE_PLUGIN_ROOT at a sandbox and sets or removes
// KOV_OVERRIDE_PKG_VERSION; puts back exactly what was there (absent stays
// absent) when it goes out of scope.
class EnvGuard {
 public:
  [[nodiscard]] static EnvGuard set(const std::filesystem::path& kov_home,
                                    const std::filesystem::path& plugin_root,
                                    std::optional<std::string_view> version);
  EnvGuard(EnvGuard&& other) noexcept;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  EnvGuard& operator=(EnvGuard&&) = delete;
  ~EnvGuard();

 private:
  EnvGuard();
  std::optional<std::string> kov_home_;
  std::optional<std::string> plugin_root_;
  std::optional<std::string> override_version_;
  bool armed_ = true;
};

// A fresh private directory under the system's temporary directory, removed
// with everything in it on release; removal errors are ignored.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// One scenario block: takes the lock, then a fresh sandbox, then a guard
// pointing KOV_HOME and CLAUDE_PLUGIN_ROOT at it. Members are released in
// reverse order (environment restored, sandbox removed, lock freed) on every
// exit, failures included.
class ScenarioBlock {
 public:
  explicit ScenarioBlock(std::optional<std::string_view> version);
  const std::filesystem::path& path() const { return sandbox_.path(); }

 private:
  std::unique_lock<std::mutex> lock_;
  Sandbox sandbox_;
  EnvGuard guard_;
};

// Create-or-truncate with exactly these bytes, formed in memory first and
// written in one go. Throws std::system_error naming the path.
void write_file_exact(const std::filesystem::path& path, std::string_view bytes);

// The whole file when it exists, is readable and is valid UTF-8; nothing otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

std::filesystem::path sentinel_path(const std::filesystem::path& root);
std::optional<std::string> read_sentinel(const std::filesystem::path& root);
// {"version":"<version>"} compactly, the version inserted verbatim.
void write_sentinel(const std::filesystem::path& root, std::string_view version);
void write_sentinel_raw(const std::filesystem::path& root, std::string_view text);

}  // namespace suite
