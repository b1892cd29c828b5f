#pragma once

#include <filesystem>

#include "platform/own_executable.hpp"

// Where the test programs' probes lie. Under Wine the build's Linux paths mean
// nothing, so there they are found beside the test program.
inline std::filesystem::path child_probe_path() {
#ifdef _WIN32
  std::error_code ec;
  return platform::own_executable(ec).parent_path() / CHILD_PROBE_NAME;
#else
  return CHILD_PROBE_PATH;
#endif
}
