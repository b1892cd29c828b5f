#include "file_at.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "file_at_shared.hpp"
#include "platform/file_time.hpp"
#include "platform/open_base.hpp"

namespace vesk {
namespace {

using file_at_shared::open_problem;

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISREG(mode)) return "a file";
  return "of an unknown kind";
}

std::string wrong_kind(mode_t mode, const std::filesystem::path& shown, std::string_view expected) {
  return fmt::format("{} is {}, not a {}", path_text(shown),
                     S_ISLNK(mode) ? "a symbolic link" : kind_of(mode), expected);
}

// Has to get the open call's result directly, while errno still belongs to that call.
Opened finish(int fd, int dir, const char* name, const std::filesystem::path& shown,
              std::string_view expected, bool (*is_expected)(mode_t)) {
  Opened opened;
  if (fd < 0) {
    opened.error = errno;
    opened.problem = open_problem(opened.error, shown);
    // A link at the name fails as ELOOP or ENOTDIR, a FIFO without reader as
    // ENXIO: say what is there rather than the errno it caused.
    struct stat st {};
    // A link opened with O_NOFOLLOW gives ELOOP, and the text becomes "x is a symbolic link, not a
    // regular file". With ENOENT there is nothing to look at, and EACCES is itself the reason.
    if (opened.error != ENOENT && opened.error != EACCES &&
        ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !is_expected(st.st_mode)) {
      opened.problem = wrong_kind(st.st_mode, shown, expected);
    }
    return opened;
  }
  opened.fd.reset(fd);
  if (::fstat(fd, &opened.st) != 0) {
    opened.error = errno;
    opened.problem = open_problem(opened.error, shown);
    opened.fd.reset();
  } else if (!is_expected(opened.st.st_mode)) {
    opened.problem = wrong_kind(opened.st.st_mode, shown, expected);
    opened.fd.reset();
  }
  return opened;
}

bool is_dir(mode_t mode) { return S_ISDIR(mode); }
bool is_regular(mode_t mode) { return S_ISREG(mode); }

}  // namespace

// A wrong kind can leave error at 0, which system_error would describe as success, so EINVAL takes
// its place; the real reason is in problem_.
FileError::FileError(const Opened& failed)
    : std::system_error(failed.error != 0 ? failed.error : EINVAL, std::generic_category()),
      problem_(failed.problem) {}

// Has no O_NOFOLLOW, unlike open_dir_at, so the path may end in a link to a folder.
Opened open_dir(const std::filesystem::path& path) {
  return finish(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), working_folder, path.c_str(), path,
                "folder", is_dir);
}

Opened open_dir_at(int dir, const char* name, const std::filesystem::path& shown, bool path_only) {
  // O_PATH with O_NOFOLLOW would open a link itself; fstat then shows it as one.
  const int flags = (path_only ? platform::OPEN_AS_BASE : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  return finish(::openat(dir, name, flags), dir, name, shown, "folder", is_dir);
}

Opened open_file_at(int dir, const char* name, const std::filesystem::path& shown, int flags, mode_t mode,
                    bool written_later) {
  const bool truncate = (flags & O_TRUNC) != 0;
  const bool writes = written_later || truncate || (flags & O_CREAT) != 0 || (flags & O_ACCMODE) != O_RDONLY;
  // O_TRUNC is held back until finish has seen a regular file, so nothing is emptied before the
  // check. O_NONBLOCK keeps the open of a FIFO from waiting for its other end, and O_NOCTTY keeps
  // a terminal from becoming the controlling one.
  flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Opened opened = finish(::openat(dir, name, flags, mode), dir, name, shown, "regular file", is_regular);
  if (!opened.fd || !writes) return opened;
  file_at_shared::keep_for_writing(opened, shown, truncate);
  return opened;
}

EntryAt entry_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {errno, EntryKind::other};
  return {0, S_ISLNK(st.st_mode)   ? EntryKind::link
             : S_ISDIR(st.st_mode) ? EntryKind::folder
             : S_ISREG(st.st_mode) ? EntryKind::file
                                   : EntryKind::other};
}

int remove_at(int dir, const char* name) { return ::unlinkat(dir, name, 0); }

// Both names lie in one folder, and an existing target is replaced in a single step.
int rename_at(int dir, const char* from, const char* to) { return ::renameat(dir, from, dir, to); }

// Changes when a file is replaced (inode) or rewritten (time or size). Nanoseconds are padded to
// nine digits, so 5 ns past second 10 reads 10.000000005 and not 10.5.
std::string file_identity(const FileStatus& st) {
  const timespec modified = platform::modification_time(st);
  return fmt::format("{}:{}:{}.{:09}:{}", st.st_dev, st.st_ino, modified.tv_sec, modified.tv_nsec, st.st_size);
}

}  // namespace vesk
