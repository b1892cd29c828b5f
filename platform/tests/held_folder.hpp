#pragma once

// A folder of the test held open as the base of relative opens and listings.
#include <filesystem>

#ifdef _WIN32
#include "platform/entry_at.hpp"
#include "platform/unique_handle.hpp"
#else
#include <fcntl.h>

#include "platform/unique_fd.hpp"
#endif

namespace platform_tests {

#ifdef _WIN32
using HeldFolder = platform::UniqueHandle;
inline HeldFolder hold_folder(const std::filesystem::path& path) {
  HeldFolder folder;
  platform::open_folder(path, platform::remove_entry, /*as_itself=*/false, folder);
  return folder;
}
#else
using HeldFolder = platform::UniqueFd;
inline HeldFolder hold_folder(const std::filesystem::path& path) {
  return HeldFolder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}
#endif

}  // namespace platform_tests
