#include "platform/list_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace platform {
namespace {

EntryKind kind_of(const dirent& entry, int dir) {
  switch (entry.d_type) {
    case DT_LNK: return EntryKind::link;
    case DT_DIR: return EntryKind::folder;
    case DT_REG: return EntryKind::file;
    case DT_UNKNOWN: break;
    default: return EntryKind::other;
  }
  // Some file systems do not say; ask the entry itself, never following it.
  struct stat st {};
  if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
  return S_ISLNK(st.st_mode) ? EntryKind::link
         : S_ISDIR(st.st_mode) ? EntryKind::folder
         : S_ISREG(st.st_mode) ? EntryKind::file
                               : EntryKind::other;
}

}  // namespace

DirListing list_dir(int dir) {
  DirListing listing;
  // dup() would share the read position with `dir` and with every earlier
  // listing, so a second listing would start at the end and find nothing.
  UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(own ? ::fdopendir(own.get()) : nullptr, ::closedir);
  if (!entries) {
    listing.error = errno;
    return listing;
  }
  own.release();  // closedir closes it
  listing.opened = true;
  errno = 0;
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") listing.entries.push_back({std::string(name), kind_of(*entry, dir)});
    errno = 0;
  }
  listing.error = errno;
  return listing;
}

}  // namespace platform
