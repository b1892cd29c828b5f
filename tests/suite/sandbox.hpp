#pragma once

#include <filesystem>

#include "testkit/temp_dir.hpp"

namespace suite {

// A fresh private directory under the system's temporary directory, removed
// with everything in it on release; removal errors are ignored.
class Sandbox {
 public:
  Sandbox();
  const std::filesystem::path& path() const { return root_.path(); }

 private:
  testkit::TempDir root_;
};

}  // namespace suite
