#pragma once

#include <filesystem>

#include "suite/files.hpp"
#include "testkit/temp_dir.hpp"

namespace suite {

// A fresh private directory under the system's temporary directory, removed
// with everything in it on release, never following a link out of it (see
// testkit::TempDir::remove). Removal errors do not change a verdict: what
// cannot be removed stays behind, with a note saying what and why. It
// remembers the files written into it, which a failure turns into a reproducer.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();
  const std::filesystem::path& path() const { return root_.path(); }
  const SeedLog& seeded() const { return seeded_; }

 private:
  testkit::TempDir root_;
  SeedLog seeded_;
};

}  // namespace suite
