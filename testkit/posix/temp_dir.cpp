/*
 * Makes a uniquely named folder and later removes it with its contents, never following a link
 * inside it. The constructor records device and inode, and remove() empties the folder only if
 * both still match. From there the work goes by open descriptor and entry name: a subfolder is
 * looked up, opened, compared with that lookup, emptied and then unlinked. The first error is kept
 * as text while the other entries are still tried.
 */
#include "testkit/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testkit/unique_fd.hpp"

namespace testkit {
namespace {

// O_NOFOLLOW makes openat fail on a link put in a folder's place instead of leading elsewhere.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A writer we could not stop could keep a folder from ever being empty.
constexpr int emptying_rounds = 8;

// Callers take errno first: forming `where` could change it.
std::string error_at(std::string_view where, int error) { return fmt::format("{}: {}", where, std::strerror(error)); }

// Inode numbers are unique only within one device, so both have to match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder `name` in `parent`, which lstat found as `expected`, opened
// without following a link and with owner rwx, so that it can be listed and
// emptied. A folder without read or search permission is opened up by name
// first, never following a link either.
UniqueFd open_folder(int parent, const char* name, const struct stat& expected, std::string& error) {
  UniqueFd fd(::openat(parent, name, directory_flags));
  // Mode 0000, for example, becomes 0700 here, and the second open can succeed.
  if (!fd && errno == EACCES && ::fchmodat(parent, name, expected.st_mode | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
    fd.reset(::openat(parent, name, directory_flags));
  }
  if (!fd) {
    const int open_error = errno;
    error = error_at(name, open_error);
    return {};
  }
  struct stat status {};
  // `expected` came from a lookup by name and `status` from what was really opened; a folder
  // swapped in between the two shows up as a different file.
  if (::fstat(fd.get(), &status) != 0 || !same_file(status, expected)) {
    error = fmt::format("{}: replaced while being removed", name);
    return {};
  }
  // A folder of mode 0555 opens at the first try, but its entries can be removed by its owner only
  // once it is 0755.
  if ((status.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd.get(), status.st_mode | S_IRWXU);
  return fd;
}

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so it gets a duplicate and the caller's
  // `folder` stays open.
  DIR* listing = ::fdopendir(::dup(folder));
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Empties the folder held by `folder`; the first error is kept in `error`.
void empty_folder(int folder, std::string& error) {
  for (int round = 0; round < emptying_rounds; ++round) {
    const auto names = names_in(folder);
    if (names.empty()) return;
    for (const auto& name : names) {
      struct stat status {};
      if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      int flags = 0;
      if (S_ISDIR(status.st_mode)) {
        std::string inner_error;
        const UniqueFd inner = open_folder(folder, name.c_str(), status, inner_error);
        if (inner) empty_folder(inner.get(), inner_error);
        if (!inner_error.empty() && error.empty()) error = inner_error;
        flags = AT_REMOVEDIR;
      }
      // Tried even when the subfolder could not be opened, since an empty one can be removed
      // without that. ENOENT means that someone else removed the entry first, which is no error.
      if (::unlinkat(folder, name.c_str(), flags) != 0) {
        const int unlink_error = errno;
        if (unlink_error != ENOENT && error.empty()) error = error_at(name, unlink_error);
      }
    }
  }
  if (error.empty() && !names_in(folder).empty()) error = "entries kept appearing";
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) throw std::system_error(ec, "cannot find the temporary directory");
  std::string pattern = (temp / fmt::format("{}-XXXXXX", prefix)).string();
  // mkdtemp overwrites the six X in place, so from here on `pattern` holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), fmt::format("cannot create {}", pattern));
  }
  struct stat status {};
  // If this fails, the folder has to be removed right here: no destructor runs for an object whose
  // constructor throws.
  if (::lstat(pattern.c_str(), &status) != 0) {
    const int error = errno;
    ::rmdir(pattern.c_str());
    throw std::system_error(error, std::generic_category(), fmt::format("cannot read what was made at {}", pattern));
  }
  root_ = pattern;
  device_ = status.st_dev;
  inode_ = status.st_ino;
}

std::string TempDir::remove() noexcept {
  if (root_.empty()) return "";
  try {
    // Clears `root_` before any work, so a second call returns "" at once, even after a failed
    // removal.
    const std::filesystem::path root = std::exchange(root_, {});
    const std::string name = root.filename().string();
    // O_NOFOLLOW is left out here because the temporary directory may itself be reached through a
    // link.
    const UniqueFd parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
      const int open_error = errno;
      return error_at(root.parent_path().string(), open_error);
    }

    struct stat status {};
    if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      const int stat_error = errno;
      return stat_error == ENOENT ? "" : error_at(root.string(), stat_error);
    }
    if (S_ISLNK(status.st_mode)) {
      // Something put a link in our place: it goes, what it points to stays.
      if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
        const int unlink_error = errno;
        return error_at(root.string(), unlink_error);
      }
      return fmt::format("{}: a link stood in the place of the folder made there; the link was removed",
                         root.string());
    }
    // The name alone proves nothing: a folder created there later by someone else has the same
    // path but is not ours to empty.
    if (!S_ISDIR(status.st_mode) || status.st_dev != device_ || status.st_ino != inode_) {
      return fmt::format("{}: no longer the folder made there; left alone", root.string());
    }
    std::string error;
    const UniqueFd folder = open_folder(parent.get(), name.c_str(), status, error);
    if (!folder) return fmt::format("{}: {}", root.string(), error);
    empty_folder(folder.get(), error);
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      const int unlink_error = errno;
      // An error from emptying takes precedence, as it names the entry that keeps the folder from
      // being removed.
      if (unlink_error != ENOENT && error.empty()) error = std::strerror(unlink_error);
    }
    return error.empty() ? "" : fmt::format("{}: {}", root.string(), error);
  } catch (...) {
    return "out of memory while removing";
  }
}

}  // namespace testkit
