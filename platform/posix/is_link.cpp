/*
 * Tests the path itself for a symbolic link; a failed lstat gives false.
 */
#include "platform/is_link.hpp"

#include <sys/stat.h>

namespace platform {

bool is_link(const std::filesystem::path& path) noexcept {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace platform
