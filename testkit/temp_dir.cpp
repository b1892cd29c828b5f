#include "testkit/temp_dir.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace testkit {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) throw std::system_error(ec, "cannot find the temporary directory");
  std::string pattern = (temp / fmt::format("{}-XXXXXX", prefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), fmt::format("cannot create {}", pattern));
  }
  root_ = pattern;
}

TempDir::TempDir(TempDir&& other) noexcept : root_(std::exchange(other.root_, {})) {}

TempDir::~TempDir() {
  if (root_.empty()) return;
  std::error_code error;
  if (std::filesystem::remove_all(root_, error) != static_cast<std::uintmax_t>(-1) && !error) return;
  // A test may have left folders without write or search permission; each
  // is opened up before the walk descends into it.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
  for (auto it = std::filesystem::recursive_directory_iterator(root_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace testkit
