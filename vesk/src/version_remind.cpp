#include "version_remind.hpp"

#include <exception>

#include <fmt/format.h>

#include "file_lock.hpp"
#include "semver.hpp"
#include "sentinel.hpp"

namespace vesk {

int version_remind(const std::filesystem::path& home, const std::string& version, std::ostream& err) {
  if (!is_semver(version)) {
    err << fmt::format(
        "vesk version-remind: '{}' is not a valid semver version (expected MAJOR.MINOR.PATCH, "
        "e.g. 1.10.9)\n",
        version);
    return 1;
  }
  try {
    // A hook run between its read and its rewrite would otherwise undo this.
    std::filesystem::create_directories(home);
    const FileLock lock(sentinel_lock_path(home), sentinel_lock_patience);
    write_sentinel(home, version);
  } catch (const std::exception& e) {
    err << "vesk version-remind: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace vesk
