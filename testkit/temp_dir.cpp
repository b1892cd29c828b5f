/*
 * Moving hands the path over and empties the source; destruction runs remove().
 */
#include "testkit/temp_dir.hpp"

#include <utility>

namespace testkit {

TempDir::TempDir(TempDir&& other) noexcept
    : root_(std::exchange(other.root_, {})), device_(other.device_), inode_(other.inode_) {}

TempDir::~TempDir() { remove(); }

}  // namespace testkit
