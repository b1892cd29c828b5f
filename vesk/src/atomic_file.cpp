#include "atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "file_at.hpp"
#include "platform/flush.hpp"
#include "platform/random_bytes.hpp"
#include "unique_fd.hpp"

namespace vesk {
namespace {

[[noreturn]] void throw_errno(int err, std::string_view what, const std::filesystem::path& path) {
  throw std::system_error(err, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

std::string temp_prefix(std::string_view name) { return fmt::format("{}.tmp.", name); }

std::string random_suffix() {
  static constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (!platform::random_bytes(bytes, sizeof bytes)) {
    auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                static_cast<unsigned long long>(::getpid());
    for (auto& b : bytes) b = static_cast<unsigned char>(seed >>= 5);
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += letters[b % letters.size()];
  return suffix;
}

}  // namespace

PreparedFile::PreparedFile(int dir, std::string name, std::filesystem::path shown, std::string_view content)
    : dir_(dir), name_(std::move(name)), shown_(std::move(shown)) {
  UniqueFd fd;
  // mkstemp would make the file 0600; ours are ordinary files that follow the umask.
  for (int attempt = 0; !fd && attempt < 100; ++attempt) {
    temp_ = temp_prefix(name_) + random_suffix();
    fd.reset(::openat(dir_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    const int err = errno;
    temp_.clear();
    throw_errno(err, "cannot create a temporary file beside", shown_);
  }
  auto fail = [&](int err, std::string_view what) {
    ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    throw_errno(err, what, shown_);
  };
  while (!content.empty()) {
    const ssize_t written = ::write(fd.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write the new");
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  if (platform::flush_to_storage(fd.get()) != 0) fail(errno, "cannot flush the new");
  if (::close(fd.release()) != 0) fail(errno, "cannot close the new");
}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, {})),
      shown_(std::move(other.shown_)) {}

PreparedFile::~PreparedFile() {
  if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
}

void PreparedFile::commit() {
  if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    throw_errno(err, "cannot replace", shown_);
  }
  temp_.clear();
  // The rename lives in the folder: without this a crash may undo it.
  if (platform::flush_to_storage(dir_) != 0) throw_errno(errno, "cannot flush the folder of", shown_);
}

void remove_stale_temp_files(int dir, std::string_view name) {
  const std::string prefix = temp_prefix(name);
  for (const DirEntry& entry : list_dir(dir).entries) {
    // A folder of that name is not ours to remove; unlinkat refuses it anyway.
    if (entry.name.starts_with(prefix)) ::unlinkat(dir, entry.name.c_str(), 0);
  }
}

}  // namespace vesk
