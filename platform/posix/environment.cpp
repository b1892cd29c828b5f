/*
 * Lists, reads and changes the process's own environment, with names and values as plain bytes.
 */
#include "platform/environment.hpp"

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace platform {

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

bool valid_variable_name(std::string_view name) noexcept {
  // The explicit length 2 keeps the NUL in the set; without it the literal would end after "=".
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

std::string variable_key(std::string_view name) { return std::string(name); }

std::optional<std::string> get_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

int set_variable(const std::string& name, const std::optional<std::string>& value) noexcept {
  // c_str() would be cut at an embedded NUL, so "a\0b" is refused rather than stored as "a".
  if (!valid_variable_name(name) || (value && value->find('\0') != std::string::npos)) return EINVAL;
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  return rc == 0 ? 0 : errno;
}

}  // namespace platform
