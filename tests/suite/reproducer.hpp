#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/files.hpp"
#include "testkit/child_process.hpp"

// A script that repeats one vesk run of a scenario without the suite: it
// rebuilds the seeded files in a fresh folder, runs the same vesk the same
// way, prints the exit status and the folder, and leaves the folder. On
// POSIX it is a script for /bin/sh, on Windows a batch file for cmd.exe.
namespace suite {

enum class ReproducerShell { posix_sh, windows_cmd };

#ifdef _WIN32
inline constexpr ReproducerShell NATIVE_SHELL = ReproducerShell::windows_cmd;
#else
inline constexpr ReproducerShell NATIVE_SHELL = ReproducerShell::posix_sh;
#endif

struct ReproducerRun {
  std::string_view scenario;
  std::filesystem::path sandbox_root;  // replaced by the new folder in arguments and edits
  std::vector<SeededFile> files;       // recreated byte for byte, our pid replaced by the shell's
  // Applied in order before the command's own, where the command leaves the
  // variable alone: what the child inherited from the block's environment.
  testkit::EnvEdits inherited;
  const testkit::ChildCommand& command;  // variable names must be shell identifiers
  // The program to run in place of the command's, which only started it (a
  // launcher or a copy); the script says which program the suite ran.
  std::optional<std::filesystem::path> given_program = std::nullopt;
};

// The cmd.exe form writes the seeded bytes with `certutil -decodehex`, since
// cmd's own echo cannot write every byte, and finds its own pid with `wmic`
// (the parent of a wmic it starts). It quotes every argument for the program
// and uses no caret; a run that cmd cannot carry unchanged (a line break, an
// odd number of quotes, an operator or the folder between escaped quotes, a
// quote in a file name) gives a script that says why and runs nothing. It
// needs a Windows cmd.exe, or stand-ins for certutil and wmic: Wine 8's
// certutil writes nothing and its wmic writes UTF-16 that its cmd cannot read.
std::string reproducer_script(const ReproducerRun& run, ReproducerShell shell = NATIVE_SHELL);

}  // namespace suite
