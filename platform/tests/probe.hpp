#pragma once

#include <filesystem>
#include <system_error>

#include "platform/own_executable.hpp"

// Where platform_probe lies. Under Wine the build's Linux paths mean nothing,
// so there it is found beside the test program.
inline std::filesystem::path platform_probe_path() {
#ifdef _WIN32
  std::error_code ec;
  return platform::own_executable(ec).parent_path() / "platform_probe.exe";
#else
  return PLATFORM_PROBE;
#endif
}
