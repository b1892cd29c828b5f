#pragma once

#include <chrono>
#include <filesystem>

#include "unique_fd.hpp"

namespace vesk {

// An exclusive advisory lock (flock) on a file of its own. The kernel drops it
// when the holder dies, so a killed run never leaves a stale lock behind.
class FileLock {
 public:
  // Creates the file `name` in the held folder `dir` if missing and waits at
  // most `patience` for the lock. Mode 0600 on purpose: anyone who can open
  // the file can take the lock and stall every run. Only a regular file with
  // one name, never through a link. Throws std::system_error naming the file when it
  // cannot be opened or locked, std::runtime_error when the wait runs out.
  FileLock(int dir, const char* name, const std::filesystem::path& shown, std::chrono::milliseconds patience);
  FileLock(const std::filesystem::path& path, std::chrono::milliseconds patience);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  UniqueFd fd_;  // closing it drops the lock
};

}  // namespace vesk
