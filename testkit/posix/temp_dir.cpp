#include "testkit/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/entry_at.hpp"
#include "platform/list_dir.hpp"
#include "platform/mount_place.hpp"
#include "testkit/removal_walk.hpp"
#include "testkit/unique_fd.hpp"

namespace testkit {
namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY;
// Folders held open at once below the root: a tree of any depth must not
// run the process out of descriptors.
constexpr std::size_t held_folders = 16;

using platform::EntryIdentity;
using platform::EntryStatus;

bool is(int fd, const EntryIdentity& expected) {
  EntryStatus status;
  return platform::entry_status(fd, status) == 0 && status.folder && status.identity == expected;
}

// The folder `name` in `parent`, found as `expected`, opened without
// following a link and with owner rwx, so that it can be listed and emptied.
// A folder without read or search permission is opened up by name first,
// never following a link either. Empty, with `problem` set, when it cannot be
// had or is no longer that folder.
UniqueFd open_folder(int parent, const char* name, const EntryStatus& expected, std::string& problem) {
  UniqueFd fd;
  int error = platform::open_entry_at(parent, name, directory_flags, fd);
  if (error == EACCES && ::fchmodat(parent, name, expected.attributes | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
    error = platform::open_entry_at(parent, name, directory_flags, fd);
  }
  if (error != 0) {
    problem = std::strerror(error);
    return {};
  }
  EntryStatus status;
  if (platform::entry_status(fd.get(), status) != 0 || status.identity != expected.identity) {
    problem = removal::replaced_while_removed;
    return {};
  }
  if ((status.attributes & S_IRWXU) != S_IRWXU) ::fchmod(fd.get(), status.attributes | S_IRWXU);
  return fd;
}

// One folder on the way down from the root.
struct Frame {
  std::string name;  // in the folder of the frame below
  EntryIdentity identity;
  UniqueFd fd;  // closed when far below the top, reopened on the way back up
  std::vector<std::string> subfolders{};  // listed, not yet entered
  bool listed = false;
  bool keeps = false;  // something inside stays, so this folder stays too
};

// Depth first without recursion: the frames are the way down, and only the
// folders near the top of it are held open.
class Removal {
 public:
  Removal(int parent, std::string name, const EntryIdentity& identity, UniqueFd folder,
          const platform::MountPlace& mount)
      : parent_(parent), root_mount_(mount) {
    frames_.push_back(Frame{std::move(name), identity, std::move(folder)});
  }

  // What stayed and why, "" when everything went.
  std::string run() {
    removal::walk(
        frames_, [this](std::size_t top) { list(top); },
        [this](std::size_t top, const std::string& name) { enter(top, name); },
        [this](std::size_t top) { leave(top); });
    return notes_.report();
  }

 private:
  std::string path_of(std::size_t frame, std::string_view name = {}) const {
    std::string path;
    for (std::size_t i = 1; i <= frame; ++i) path += (path.empty() ? "" : "/") + frames_[i].name;
    if (!name.empty()) path += (path.empty() ? "" : "/") + std::string(name);
    return path;
  }

  void note(const std::string& path, std::string_view what) { notes_.add(path, what); }

  // Something in `frame` stays: it is not tried again, and the folder keeps it.
  void keep(std::size_t frame, const EntryIdentity& identity) {
    kept_.insert(identity);
    frames_[frame].keeps = true;
  }

  // Removes every entry of the folder but its folders, which are entered later.
  void list(std::size_t top) {
    Frame& frame = frames_[top];
    frame.listed = true;
    const platform::DirListing listing = platform::list_dir(frame.fd.get());
    if (!listing.opened || listing.error != 0) {
      note(path_of(top), removal::cannot_be_listed(std::strerror(listing.error)));
      frame.keeps = true;
    }
    for (const platform::DirEntry& entry : listing.entries) {
      EntryStatus status;
      if (const int stat_error = platform::entry_status_at(frame.fd.get(), entry.name.c_str(), status);
          stat_error != 0) {
        if (stat_error != ENOENT) note(path_of(top, entry.name), std::strerror(stat_error));
        continue;
      }
      if (kept_.contains(status.identity)) {
        frame.keeps = true;
      } else if (status.folder) {
        frame.subfolders.push_back(entry.name);
      } else if (const int unlink_error = platform::delete_entry_at(frame.fd.get(), entry.name.c_str(), false);
                 unlink_error != 0) {
        if (unlink_error == ENOENT) continue;
        // A file mounted over another cannot be unlinked: detached where we
        // may, it goes; else say what it is.
        platform::MountPlace place;
        const bool mounted = unlink_error == EBUSY &&
                             platform::mount_place_at(frame.fd.get(), entry.name.c_str(), place) == 0 &&
                             platform::crosses_mount(root_mount_, place);
        if (mounted && platform::detach_mount_at(frame.fd.get(), entry.name.c_str()) == 0 &&
            (::unlinkat(frame.fd.get(), entry.name.c_str(), 0) == 0 || errno == ENOENT)) {
          continue;
        }
        note(path_of(top, entry.name), mounted ? mount_point_note : std::strerror(unlink_error));
        keep(top, status.identity);
      }
    }
  }

  void enter(std::size_t top, const std::string& name, int detached = 0) {
    const int folder = frames_[top].fd.get();
    EntryStatus status;
    if (const int stat_error = platform::entry_status_at(folder, name.c_str(), status); stat_error != 0) {
      if (stat_error != ENOENT) note(path_of(top, name), std::strerror(stat_error));
      return;
    }
    if (!status.folder) {
      // Replaced meanwhile by something that is not a folder: it goes as itself.
      if (const int unlink_error = platform::delete_entry_at(folder, name.c_str(), false);
          unlink_error != 0 && unlink_error != ENOENT) {
        note(path_of(top, name), std::strerror(unlink_error));
        keep(top, status.identity);
      }
      return;
    }
    if (kept_.contains(status.identity)) {
      frames_[top].keeps = true;
      return;
    }
    platform::MountPlace place;
    if (const int mount_error = platform::mount_place_at(folder, name.c_str(), place); mount_error != 0) {
      note(path_of(top, name), std::strerror(mount_error));
      keep(top, status.identity);
      return;
    }
    if (platform::crosses_mount(root_mount_, place)) {
      // Detached where we may, never entered; what lay beneath is looked at afresh.
      if (detached < max_detached_mounts && platform::detach_mount_at(folder, name.c_str()) == 0) {
        enter(top, name, detached + 1);
        return;
      }
      note(path_of(top, name), mount_point_note);
      keep(top, status.identity);
      return;
    }
    std::string problem;
    UniqueFd inner = open_folder(folder, name.c_str(), status, problem);
    if (!inner) {
      note(path_of(top, name), problem);
      keep(top, status.identity);
      return;
    }
    frames_.push_back(Frame{name, status.identity, std::move(inner)});
    while (frames_.size() - lowest_held_ > held_folders) frames_[lowest_held_++].fd.reset();
  }

  // Removes the emptied folder `top` from its parent, or lists it again
  // when it filled meanwhile.
  void leave(std::size_t top) {
    if (top > 0 && !hold(top - 1)) {
      note(path_of(top - 1), removal::moved_while_removed);
      frames_.clear();
      return;
    }
    const int parent = top > 0 ? frames_[top - 1].fd.get() : parent_;
    Frame& frame = frames_[top];
    if (const int remove_error = platform::delete_entry_at(parent, frame.name.c_str(), true);
        remove_error != 0 && remove_error != ENOENT) {
      const bool refilled = remove_error == ENOTEMPTY || remove_error == EEXIST;
      if (refilled && !frame.keeps && refill_rounds_left_ > 0) {
        --refill_rounds_left_;
        frame.listed = false;
        return;
      }
      if (!frame.keeps) note(path_of(top), refilled ? removal::kept_refilling : std::strerror(remove_error));
      kept_.insert(frame.identity);
      if (top > 0) frames_[top - 1].keeps = true;
    }
    frames_.pop_back();
    lowest_held_ = std::clamp<std::size_t>(lowest_held_, 1, std::max<std::size_t>(frames_.size(), 1));
  }

  // Holds frame `i` open again, through the ".." of the frame above it, held
  // now, or else by names from the nearest held folder below; the identity
  // tells a folder moved meanwhile.
  bool hold(std::size_t i) {
    if (frames_[i].fd) return true;
    lowest_held_ = std::min(lowest_held_, i);
    UniqueFd up;
    if (platform::open_entry_at(frames_[i + 1].fd.get(), "..", directory_flags, up) == 0 &&
        is(up.get(), frames_[i].identity)) {
      frames_[i].fd = std::move(up);
      return true;
    }
    std::size_t held = i;
    while (!frames_[held].fd) --held;  // the root stays held
    UniqueFd cursor;
    for (std::size_t k = held + 1; k <= i; ++k) {
      UniqueFd fd;
      if (platform::open_entry_at(k == held + 1 ? frames_[held].fd.get() : cursor.get(), frames_[k].name.c_str(),
                                  directory_flags, fd) != 0 ||
          !is(fd.get(), frames_[k].identity)) {
        return false;
      }
      cursor = std::move(fd);
    }
    frames_[i].fd = std::move(cursor);
    return true;
  }

  static constexpr std::string_view mount_point_note = "a mount point; left in place with what is mounted there";
  // Mounts stacked at one name that are detached before the rest is left in place.
  static constexpr int max_detached_mounts = 16;

  int parent_;
  platform::MountPlace root_mount_;
  std::vector<Frame> frames_;
  std::size_t lowest_held_ = 1;  // frames between the root and this one are not held
  std::set<EntryIdentity> kept_;
  int refill_rounds_left_ = removal::retry_rounds;
  removal::Notes notes_;
};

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
    const std::filesystem::path root = std::exchange(root_, {});
    const std::string name = root.filename().string();
    const UniqueFd parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
      const int open_error = errno;
      return fmt::format("{}: {}", root.parent_path().string(), std::strerror(open_error));
    }

    EntryStatus status;
    if (const int stat_error = platform::entry_status_at(parent.get(), name.c_str(), status); stat_error != 0) {
      if (stat_error == ENOENT) {
        return moved_away(root.string());
      }
      return fmt::format("{}: {}", root.string(), std::strerror(stat_error));
    }
    if (status.link) {
      // Something put a link in our place: it goes, what it points to stays.
      if (const int unlink_error = platform::delete_entry_at(parent.get(), name.c_str(), false); unlink_error != 0) {
        return fmt::format("{}: {}", root.string(), std::strerror(unlink_error));
      }
      return fmt::format("{}: {}", root.string(), removal::link_in_the_folders_place);
    }
    if (!status.folder || status.identity != EntryIdentity{device_, inode_}) {
      return fmt::format("{}: {}", root.string(), removal::not_the_folder_made);
    }
    platform::MountPlace mount;
    if (const int mount_error = platform::mount_place_at(parent.get(), name.c_str(), mount); mount_error != 0) {
      return fmt::format("{}: {}", root.string(), std::strerror(mount_error));
    }
    std::string problem;
    UniqueFd folder = open_folder(parent.get(), name.c_str(), status, problem);
    if (!folder) return fmt::format("{}: {}", root.string(), problem);
    const std::string left =
        Removal(parent.get(), name, status.identity, std::move(folder), mount).run();
    return left.empty() ? "" : fmt::format("{}: {}", root.string(), left);
  } catch (...) {
    return "out of memory while removing";
  }
}

}  // namespace testkit
