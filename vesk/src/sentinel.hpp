#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "atomic_file.hpp"

namespace vesk {

// last-seen-version.json: the version vesk last announced.
std::filesystem::path sentinel_path(const std::filesystem::path& home);

struct SentinelState {
  enum class Kind {
    absent,      // first install
    malformed,   // not JSON, not an object, or no semantic version in it
    unreadable,  // exists but could not be read (permissions, I/O)
    valid,
  };
  Kind kind = Kind::absent;
  std::string version;   // set when valid
  std::string problem;   // why it is malformed or unreadable, for stderr
  std::string identity;  // of the file read (file_identity); changes whenever it is rewritten
};

// Sentinels larger than this are not ours; they read as malformed.
inline constexpr std::size_t max_sentinel_bytes = 64 * 1024;

// The longest semantic version a sentinel can hold: its compact form wraps
// the version, which needs no escaping, in 14 bytes.
inline constexpr std::size_t max_version_bytes = max_sentinel_bytes - std::string_view(R"({"version":""})").size();

// Why the semantic version `version` cannot be recorded, naming only its
// start; empty when it fits.
std::string version_too_long(std::string_view version);

// Classifies sentinel text without touching the file system.
SentinelState parse_sentinel(const std::string& text);

// `home_fd` holds `home` open; only a regular file is read, never through a link.
SentinelState read_sentinel(int home_fd, const std::filesystem::path& home);
SentinelState read_sentinel(const std::filesystem::path& home);

// Held across read, compare, queue and rewrite, so that runs at the same time
// announce a change once. The reminder's patience outlasts a hook run's
// whole deadline, which a holder may spend waiting.
std::filesystem::path sentinel_lock_path(const std::filesystem::path& home);
inline constexpr const char* sentinel_lock_name = ".last-seen-version.lock";
inline constexpr std::chrono::milliseconds sentinel_lock_patience{10'000};

// Removes what writers killed mid-write left beside the sentinel: temporary
// files of the sentinel and of the pending notice. Only under the lock.
void remove_stale_sentinel_temp_files(int home_fd);

// The compact form {"version":"X"}.
std::string sentinel_text(const std::string& version);

// The new sentinel, written and flushed but not yet in place: the caller
// commits it once what depends on it is done. Throws std::system_error.
PreparedFile prepare_sentinel(int home_fd, const std::filesystem::path& home, const std::string& version);

// Writes the sentinel atomically. Creates `home` if needed.
void write_sentinel(const std::filesystem::path& home, const std::string& version);

}  // namespace vesk
