/*
 * Opens regular files of bounded size, reads from them, writes whole files and makes symbolic
 * links through POSIX calls. On the reading side failures are described in a FileCheck, with an
 * errno value beside the words; writing throws std::system_error, and linking returns an error
 * code.
 */
#include "testkit/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "testkit/file_reading.hpp"

namespace testkit {
namespace {

// Regular files have no case here, as open_checked asks only after S_ISREG has failed.
std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of an unknown type";
}

}  // namespace

namespace file_reading {

UniqueFd open_checked(const std::filesystem::path& path, std::size_t bound, Links links, FileCheck& check) {
  const int no_follow = links == Links::not_followed ? O_NOFOLLOW : 0;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before its type could
  // be checked.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow));
  if (!fd) {
    const int error = errno;
    // O_NOFOLLOW fails with ELOOP on Linux, EMLINK on the BSDs.
    if (no_follow != 0 && is_link(path)) {
      check.found = "a symbolic link";
      check.error = ELOOP;
      return {};
    }
    // ENOTDIR means a parent in the path is not a folder, so nothing can exist at the path either.
    check.absent = error == ENOENT || error == ENOTDIR;
    check.found = check.absent ? "nothing" : fmt::format("a file that cannot be opened ({})", std::strerror(error));
    check.error = error;
    return {};
  }
  struct stat status {};
  // Asked of the descriptor, not the path, so the answers hold for the opened file even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &status) != 0) {
    const int error = errno;
    check.found = fmt::format("a file whose type cannot be read ({})", std::strerror(error));
    check.error = error;
    return {};
  }
  if (!S_ISREG(status.st_mode)) {
    check.found = kind_of(status.st_mode);
    check.error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return {};
  }
  // The bound is inclusive: with a bound of 100, a file of 100 bytes passes and one of 101 gives
  // EFBIG.
  if (static_cast<unsigned long long>(status.st_size) > bound) {
    check.found = past_bound(static_cast<unsigned long long>(status.st_size), bound, false);
    check.error = EFBIG;
    return {};
  }
  check.readable = true;
  return fd;
}

// Returns the bytes read, possibly fewer than `size`, 0 at the end of the file, or -1 with `check`
// overwritten.
long long read_some(int fd, char* buffer, std::size_t size, FileCheck& check) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    const int error = errno;
    if (error == EINTR) continue;
    check = {false, false, fmt::format("a regular file that cannot be read ({})", std::strerror(error)), error};
    return -1;
  }
}

}  // namespace file_reading

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // errno is taken before the message is formed: forming it could change errno.
  const auto fail = [&](int error, std::string_view what) {
    throw std::system_error(error, std::generic_category(), fmt::format("cannot {} {}", what, path.string()));
  };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) fail(errno, "create");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "write");
    // A write may take only part: if 4 of 10 bytes went, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand because the close can report a late write error; release() keeps the destructor
  // from closing the descriptor again.
  if (::close(fd.release()) != 0) fail(errno, "close");
}

std::error_code make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link) noexcept {
  // The target need not exist, and a relative one is resolved from the link's folder.
  if (::symlink(target.c_str(), link.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace testkit
