#pragma once

#include <filesystem>
#include <optional>

// Where a path below a root leads when every link on the way is followed but
// none may lead out of the root, as Linux's openat2 with RESOLVE_BENEATH
// resolves: an absolute link, or a ".." above the root, is refused. A walk
// of one name at a time, so that it is the same on every system.
namespace platform {

struct BeneathRoot {
  // The root joined with the names the path leads to, none of them a link
  // when they were walked.
  std::optional<std::filesystem::path> path;
  // Otherwise why: EXDEV for a way out of the root, ELOOP for more than 40
  // links, ENOTSUP where links are not followed (Windows), or the errno of
  // the name that could not be looked at (ENOENT for a link to nothing).
  int error = 0;
};

// `relative` is below `root`; the root itself is trusted as it is.
BeneathRoot resolve_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

}  // namespace platform
