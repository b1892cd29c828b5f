#include "version_remind.hpp"

#include <exception>

#include <fmt/format.h>

#include "atomic_file.hpp"
#include "settings.hpp"
#include "file_at.hpp"
#include "file_lock.hpp"
#include "pending_notice.hpp"
#include "semver.hpp"
#include "sentinel.hpp"

namespace vesk {
namespace {

// Why the hook would not read `version` back from the sentinel; empty when it would.
std::string unreadable_back(const std::string& version) {
  if (std::string problem = version_too_long(version); !problem.empty()) return problem;
  if (const SentinelState back = parse_sentinel(sentinel_text(version));
      back.kind != SentinelState::Kind::valid || back.version != version) {
    return fmt::format("'{}' would not read back from the sentinel", version);
  }
  return {};
}

}  // namespace

int version_remind(const std::filesystem::path& home, const std::string& version, std::ostream& err) {
  if (!is_semver(version)) {
    err << fmt::format(
        "vesk version-remind: '{}' is not a valid semver version (expected MAJOR.MINOR.PATCH, "
        "e.g. 1.10.9)\n",
        version);
    return 1;
  }
  if (const std::string problem = unreadable_back(version); !problem.empty()) {
    err << "vesk version-remind: " << problem << '\n';
    return 1;
  }
  try {
    std::filesystem::create_directories(home);
    const Opened dir = open_dir(home);
    if (!dir.fd) throw FileError(dir);
    // A hook run between its read and its rewrite would otherwise undo this.
    const FileLock lock(dir.fd.get(), sentinel_lock_name, sentinel_lock_path(home), sentinel_lock_patience);
    remove_stale_sentinel_temp_files(dir.fd.get());
    prepare_sentinel(dir.fd.get(), home, version).commit();
    // Asked to tell the change again: a notice still on its way must not
    // settle this sentinel as told.
    remove_pending_notice(dir.fd.get(), home);
  } catch (const std::exception& e) {
    err << "vesk version-remind: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

int version_remind(const std::optional<std::filesystem::path>& home, const std::string& version,
                   std::ostream& err) {
  if (!home) {
    err << "vesk version-remind: " << no_home_problem << ", so there is no sentinel to write\n";
    return 1;
  }
  return version_remind(*home, version, err);
}

}  // namespace vesk
