#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "suite/files.hpp"
#include "testkit/child_process.hpp"

// A script for /bin/sh that repeats one vesk run of a scenario without the
// suite: it rebuilds the seeded files in a fresh folder, runs the same vesk the
// same way, prints the exit status and the folder, and leaves the folder.
namespace suite {

struct ReproducerRun {
  std::string_view scenario;
  std::filesystem::path sandbox_root;  // replaced by the new folder in arguments and edits
  std::vector<SeededFile> files;       // recreated byte for byte, our pid replaced by the shell's
  // Applied in order before the command's own, where the command leaves the
  // variable alone: what the child inherited from the block's environment.
  testkit::EnvEdits inherited;
  const testkit::ChildCommand& command;  // variable names must be shell identifiers
};

std::string reproducer_script(const ReproducerRun& run);

}  // namespace suite
