/*
 * Hands a temporary directory from one owner to the next and removes it at destruction.
 */
#include "testkit/temp_dir.hpp"

#include <utility>

#include <fmt/format.h>

namespace testkit {

// Empties the source's path, so that only the new object names the directory.
TempDir::TempDir(TempDir&& other) noexcept
    : root_(std::exchange(other.root_, {})), device_(other.device_), inode_(other.inode_) {}

TempDir::~TempDir() { remove(); }

std::string TempDir::moved_away(std::string_view root) {
  return fmt::format("{}: no longer where it was made (moved away or removed by another); whatever went elsewhere "
                     "is left there",
                     root);
}

}  // namespace testkit
