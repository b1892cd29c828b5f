#pragma once

#include <chrono>
#include <filesystem>

namespace vesk {

// An exclusive advisory lock (flock) on a file of its own. The kernel drops it
// when the holder dies, so a killed run never leaves a stale lock behind.
class FileLock {
 public:
  // Creates the file (0600) if missing and waits at most `patience` for the
  // lock. Throws std::system_error naming the file when it cannot be opened
  // or locked, std::runtime_error when the wait runs out.
  FileLock(const std::filesystem::path& path, std::chrono::milliseconds patience);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace vesk
