#include "atomic_file.hpp"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <algorithm>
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

// Takes the error number as an argument because clean-up calls made before the throw can overwrite
// errno.
[[noreturn]] void throw_errno(int err, std::string_view what, const std::filesystem::path& path) {
  throw std::system_error(err, std::generic_category(), fmt::format("{} {}", what, path_text(path)));
}

std::string temp_prefix(std::string_view name) { return fmt::format("{}.tmp.", name); }

#ifdef _WIN32
long long process_id() { return ::_getpid(); }
long long write_some(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1U << 30)));
}
int close_fd(int fd) { return ::_close(fd); }
#else
long long process_id() { return ::getpid(); }
long long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int close_fd(int fd) { return ::close(fd); }
#endif

}  // namespace

std::string random_token(std::size_t length) {
  static constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(length, '\0');
  if (!platform::random_bytes(bytes.data(), length)) {
    auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                static_cast<unsigned long long>(process_id());
    for (char& b : bytes) b = static_cast<char>(seed >>= 5);
  }
  std::string token;
  // Each byte picks one of 62 characters: 200 % 62 is 14, the letter O.
  for (char b : bytes) token += letters[static_cast<unsigned char>(b) % letters.size()];
  return token;
}

PreparedFile::PreparedFile(int dir, std::string name, std::filesystem::path shown, std::string_view content)
    : dir_(dir), name_(std::move(name)), shown_(std::move(shown)) {
  // mkstemp would make the file 0600; ours are ordinary files that follow the umask.
  Opened file;
  for (int attempt = 0; !file.fd && attempt < 100; ++attempt) {
    temp_ = temp_prefix(name_) + (temp_token_probe != nullptr ? temp_token_probe() : random_token(6));
    file = open_file_at(dir_, temp_.c_str(), shown_, O_WRONLY | O_CREAT | O_EXCL);
    if (!file.fd && file.error != EEXIST) break;
  }
  if (!file.fd) {
    // Made with O_EXCL, so a refused file (a link made meanwhile) is ours to remove.
    if (file.error == 0) remove_at(dir_, temp_.c_str());
    temp_.clear();
    if (file.error != 0) throw_errno(file.error, "cannot create a temporary file beside", shown_);
    throw FileError(file);
  }
  UniqueFd fd = std::move(file.fd);
  auto fail = [&](int err, std::string_view what) {
    remove_at(dir_, temp_.c_str());
    temp_.clear();
    throw_errno(err, what, shown_);
  };
  while (!content.empty()) {
    const long long written = write_some(fd.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write the new");
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  if (platform::flush_to_storage(fd.get()) != 0) fail(errno, "cannot flush the new");
  if (close_fd(fd.release()) != 0) fail(errno, "cannot close the new");
}

// Emptying temp_ in the source leaves a single owner, so the moved-from object's destructor
// removes nothing.
PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, {})),
      shown_(std::move(other.shown_)) {}

PreparedFile::~PreparedFile() {
  if (!temp_.empty()) remove_at(dir_, temp_.c_str());
}

void PreparedFile::commit() {
  if (rename_at(dir_, temp_.c_str(), name_.c_str()) != 0) {
    const int err = errno;
    remove_at(dir_, temp_.c_str());
    temp_.clear();
    throw_errno(err, "cannot replace", shown_);
  }
  // The temporary name is gone from here on. If the flush below throws, the new content is already
  // in place under the final name.
  temp_.clear();
  // The rename lives in the folder: without this a crash may undo it.
  if (platform::flush_to_storage(dir_) != 0) throw_errno(errno, "cannot flush the folder of", shown_);
}

void remove_file_at(int dir, const char* name, const std::filesystem::path& shown) {
  if (remove_at(dir, name) != 0) {
    if (errno == ENOENT) return;
    throw_errno(errno, "cannot remove", shown);
  }
  if (platform::flush_to_storage(dir) != 0) throw_errno(errno, "cannot flush the folder of", shown);
}

void remove_stale_temp_files(int dir, std::string_view name) {
  // Removal is best effort: results are ignored, and a file that cannot be removed stays for a
  // later call.
  const std::string prefix = temp_prefix(name);
  for (const DirEntry& entry : list_dir(dir).entries) {
    // A folder of that name is not ours to remove; unlinkat refuses it anyway.
    if (entry.name.starts_with(prefix)) remove_at(dir, entry.name.c_str());
  }
}

}  // namespace vesk
