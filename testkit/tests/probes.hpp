#pragma once

#include <filesystem>

#include "platform/own_executable.hpp"

// Where the test programs' probes lie. Under Wine the build's Linux paths mean
// nothing, so there they are found beside the test program.
#ifdef _WIN32
inline std::filesystem::path probe_beside_us(const char* name) {
  std::error_code ec;
  return platform::own_executable(ec).parent_path() / name;
}
inline std::filesystem::path child_probe_path() { return probe_beside_us(CHILD_PROBE_NAME); }
inline std::filesystem::path interrupt_probe_path() { return probe_beside_us(INTERRUPT_PROBE_NAME); }
#else
inline std::filesystem::path child_probe_path() { return CHILD_PROBE_PATH; }
inline std::filesystem::path interrupt_probe_path() { return INTERRUPT_PROBE_PATH; }
#endif
