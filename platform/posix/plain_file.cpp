/*
 * Opens, examines, reads and writes files through plain POSIX calls. The reading side hands a
 * failure back as an errno value with its text: open_to_read yields a descriptor, and file_facts
 * and read_some work on a descriptor rather than a path. write_file stands apart: it opens, fills
 * and closes its file in one call and throws std::system_error instead.
 */
#include "platform/plain_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/links.hpp"

namespace platform {
namespace {

SystemFailure failure_of(int error) { return {error, std::strerror(error)}; }

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::folder;
  if (S_ISFIFO(mode)) return FileType::fifo;
  if (S_ISCHR(mode)) return FileType::character_device;
  if (S_ISBLK(mode)) return FileType::block_device;
  if (S_ISSOCK(mode)) return FileType::socket;
  if (S_ISLNK(mode)) return FileType::link;
  return FileType::unknown;
}

}  // namespace

OpenedToRead open_to_read(const std::filesystem::path& path, bool follow_links) {
  OpenedToRead opened;
  const int no_follow = follow_links ? 0 : O_NOFOLLOW;
  // O_NONBLOCK keeps the open of a fifo without a writer from waiting for one; O_NOCTTY keeps a
  // terminal from becoming our controlling one.
  opened.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow));
  if (opened.fd) return opened;
  const int error = errno;
  // O_NOFOLLOW fails with ELOOP on Linux, EMLINK on the BSDs.
  if (!follow_links && is_link(path)) {
    opened.link = true;
  } else {
    // ENOTDIR counts as well: where "a" is a plain file, nothing can exist at "a/b".
    opened.absent = error == ENOENT || error == ENOTDIR;
  }
  opened.failure = failure_of(error);
  return opened;
}

bool file_facts(int fd, FileFacts& facts, SystemFailure& failure) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    failure = failure_of(errno);
    return false;
  }
  facts.type = type_of(status.st_mode);
  facts.size = facts.type == FileType::regular ? static_cast<std::uint64_t>(status.st_size) : 0;
  return true;
}

long long read_some(int fd, char* buffer, std::size_t size, SystemFailure& failure) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    failure = failure_of(errno);
    return -1;
  }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // errno is taken before the message is formed: forming it could change errno.
  const auto fail = [&](int error, const char* what) {
    throw std::system_error(error, std::generic_category(), std::string("cannot ") + what + " " + path.string());
  };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) fail(errno, "create");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "write");
    // A write may take only a part: when 4 of 10 bytes went out, the next round offers the other
    // 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // release() gives the descriptor up first, so the destructor cannot close the same number again.
  // The result matters because close may be the first to report a failed write.
  if (::close(fd.release()) != 0) fail(errno, "close");
}

}  // namespace platform
