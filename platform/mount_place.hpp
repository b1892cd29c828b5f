#pragma once

#include <cstdint>

// Which mounted file system an entry lies on, to tell a mount point from a
// plain folder before descending into it.
namespace platform {

struct MountPlace {
  // The mount id where the system gives one, else the device number: a bind
  // mount of a folder of the same file system shows only in the mount id.
  std::uint64_t id = 0;
  bool mount_root = false;  // the system says the entry is the root of a mount
};

#ifndef _WIN32
// Of the entry `name` in the held folder `dir`, never following a link or
// triggering an automount. 0, or the errno.
int mount_place_at(int dir, const char* name, MountPlace& place) noexcept;

// Detaches the mount at the entry `name` of the held folder `dir` at once
// (MNT_DETACH), never following a link there and never entering the mount:
// what it mounted is untouched, and what lay beneath shows again. 0, or the
// errno: EPERM where we may not unmount, ENOSYS where this build cannot.
int detach_mount_at(int dir, const char* name) noexcept;

// Whether `entry` lies on another mount than `base`, or is a mount's root.
inline bool crosses_mount(const MountPlace& base, const MountPlace& entry) noexcept {
  return entry.mount_root || entry.id != base.id;
}
#endif

}  // namespace platform
