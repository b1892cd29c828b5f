#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/own_executable.hpp"

namespace matrix {

// Where the build put a program or file the matrix uses. Under Wine the
// build's Linux paths mean nothing, so there it lies beside the test program,
// where the build copies what is not built there.
inline std::filesystem::path built_path(const char* built_at) {
#ifdef _WIN32
  std::error_code ec;
  return platform::own_executable(ec).parent_path() / std::filesystem::path(built_at).filename();
#else
  return built_at;
#endif
}

// A program's file name on this system: "vesk", or "vesk.exe" on Windows.
inline std::string program_file(std::string name) { return name += platform::executable_suffix; }

}  // namespace matrix
