/*
 * Reads and changes the process environment through the C library; entries and values are copied
 * into strings, so later changes do not affect them.
 */
#include "platform/environment.hpp"

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace platform {

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  // The array ends with a null entry, and environ itself may be null, after clearenv for example.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::optional<std::string> get_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

int set_variable(const std::string& name, const std::optional<std::string>& value) noexcept {
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  return rc == 0 ? 0 : errno;
}

}  // namespace platform
