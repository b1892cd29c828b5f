#pragma once

#include <filesystem>
#include <string_view>

// A fresh private directory under the system's temporary directory.
namespace testkit {

class TempDir {
 public:
  // Named "<prefix>-XXXXXX". Throws std::system_error naming the pattern.
  explicit TempDir(std::string_view prefix = "testkit");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the directory with everything in it; errors are ignored, and
  // what cannot be removed stays behind.
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace testkit
