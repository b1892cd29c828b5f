#include "platform/mount_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "platform/config.hpp"

#if VESK_HAVE_UMOUNT_NOFOLLOW
#include <sys/mount.h>
#endif

namespace platform {

int mount_place_at(int dir, const char* name, MountPlace& place) noexcept {
#if VESK_HAVE_STATX_MOUNT
  struct statx status {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &status) != 0) return errno;
  place.mount_root = (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8 fill no mount id; the device is what is left.
  place.id = (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id
                                                   : makedev(status.stx_dev_major, status.stx_dev_minor);
  return 0;
#else
  struct stat status {};
  if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  place.id = static_cast<std::uint64_t>(status.st_dev);
  place.mount_root = false;
  return 0;
#endif
}

int detach_mount_at(int dir, const char* name) noexcept {
#if VESK_HAVE_UMOUNT_NOFOLLOW
  try {
    // Named through the held folder, so no link on the way is followed either.
    const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
    return ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
  } catch (...) {
    return ENOMEM;
  }
#else
  (void)dir;
  (void)name;
  return ENOSYS;
#endif
}

}  // namespace platform
