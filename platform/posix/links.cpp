/*
 * Detects and creates symbolic links. A path that lstat cannot examine counts as no link, and a
 * link's target need not exist.
 */
#include "platform/links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool is_link(const std::filesystem::path& path) noexcept {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::error_code make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link) noexcept {
  if (::symlink(target.c_str(), link.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace platform
