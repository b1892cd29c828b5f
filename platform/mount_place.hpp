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

// Whether `entry` lies on another mount than `base`, or is a mount's root.
inline bool crosses_mount(const MountPlace& base, const MountPlace& entry) noexcept {
  return entry.mount_root || entry.id != base.id;
}
#endif

}  // namespace platform
