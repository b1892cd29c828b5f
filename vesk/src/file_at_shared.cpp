/*
 * Shared last steps of opening a file: wording a failure, and vetting a file about to be written,
 * with the outcome left in the caller's Opened.
 */
#include "file_at_shared.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vesk::file_at_shared {
namespace {

// 0, or -1 with errno set.
int truncate_to_empty(int fd) {
#ifdef _WIN32
  // Returns the error code itself, not -1, and also sets errno, which the caller reads.
  return ::_chsize_s(fd, 0) == 0 ? 0 : -1;
#else
  return ::ftruncate(fd, 0);
#endif
}

}  // namespace

std::string open_problem(int err, const std::filesystem::path& shown) {
  return fmt::format("cannot open {}: {}", path_text(shown), std::strerror(err));
}

void keep_for_writing(Opened& opened, const std::filesystem::path& shown, bool truncate) {
  // A count of 0, a file unlinked since it was opened, is refused too.
  if (opened.st.st_nlink != 1) {
    // error stays 0, so FileError turns this refusal into EINVAL.
    opened.problem = fmt::format("{} has {} hard links, not one: a write could land elsewhere", path_text(shown),
                                 opened.st.st_nlink);
    opened.fd.reset();
  } else if (truncate && truncate_to_empty(opened.fd.get()) != 0) {
    // Saved first: formatting and closing may change errno.
    opened.error = errno;
    opened.problem = fmt::format("cannot empty {}: {}", path_text(shown), std::strerror(opened.error));
    opened.fd.reset();
  }
}

}  // namespace vesk::file_at_shared
