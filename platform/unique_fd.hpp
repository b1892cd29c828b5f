#pragma once

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <utility>

// One owner for a file descriptor (on Windows a C runtime one, over a
// handle): closed on destruction, never twice.
// Header-only (but for Windows' duplicate, in the platform library both link),
// so the stand-in and testkit share it without linking each other.
namespace platform {

#ifdef _WIN32
// _dup, whose handle no child inherits. See platform/windows/unique_fd.cpp.
int dup_uninheritable(int fd) noexcept;
#endif

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what it holds (errors ignored: there is nothing left to do) and
  // takes `fd`; taking the descriptor it already holds keeps it open.
  void reset(int fd = -1) noexcept {
#ifdef _WIN32
    if (fd_ >= 0 && fd_ != fd) ::_close(fd_);
#else
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
#endif
    fd_ = fd;
  }
  // A second descriptor of the same open file, close-on-exec from birth, or
  // an empty owner with errno set.
  UniqueFd duplicate() const noexcept {
#ifdef _WIN32
    return UniqueFd(dup_uninheritable(fd_));
#else
    return UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
#endif
  }

 private:
  int fd_ = -1;
};

}  // namespace platform
