#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vesk {
namespace {

[[noreturn]] void throw_errno(int err, std::string_view what, const std::filesystem::path& path) {
  throw std::system_error(err, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  std::string temp_template = path.string() + ".tmp.XXXXXX";
  FileDescriptor fd(::mkstemp(temp_template.data()));
  if (fd.get() < 0) throw_errno(errno, "cannot create a temporary file beside", path);
  const std::filesystem::path temp_path = temp_template;

  auto fail = [&](int err, std::string_view what) {
    ::unlink(temp_path.c_str());
    throw_errno(err, what, temp_path);
  };
  ::fchmod(fd.get(), 0644);
  while (!content.empty()) {
    ssize_t written = ::write(fd.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write");
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  if (::fsync(fd.get()) != 0) fail(errno, "cannot flush");
  if (::close(fd.release()) != 0) fail(errno, "cannot close");
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_path.c_str());
    throw_errno(err, "cannot replace", path);
  }
}

}  // namespace vesk
