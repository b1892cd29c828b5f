/*
 * Opens, examines and deletes single entries by name relative to an open parent folder, acting on
 * a link itself, not its target. Each call returns 0 or an errno value, and a status is written
 * only on success.
 */
#include "platform/entry_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

EntryStatus status_from(const struct stat& st) {
  EntryStatus status;
  status.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  status.link = S_ISLNK(st.st_mode);
  status.folder = S_ISDIR(st.st_mode);
  status.attributes = static_cast<std::uint32_t>(st.st_mode);
  return status;
}

}  // namespace

int open_entry_at(int parent, const char* name, int flags, UniqueFd& entry) {
  entry.reset(::openat(parent, name, flags | O_NOFOLLOW | O_CLOEXEC));
  return entry ? 0 : errno;
}

int entry_status(int entry, EntryStatus& status) {
  struct stat st {};
  if (::fstat(entry, &st) != 0) return errno;
  status = status_from(st);
  return 0;
}

int entry_status_at(int parent, const char* name, EntryStatus& status) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  status = status_from(st);
  return 0;
}

int delete_entry_at(int parent, const char* name, bool folder) {
  // With AT_REMOVEDIR only an empty folder can go; a link to a folder needs `folder` false.
  return ::unlinkat(parent, name, folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

}  // namespace platform
