#include "testkit/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace testkit {

std::vector<std::string> environment_with(const EnvEdits& edits) {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> order;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(text.substr(0, eq));
    if (values.emplace(name, std::string(text.substr(eq + 1))).second) order.push_back(std::move(name));
  }
  for (const auto& edit : edits) {
    if (!edit.value) {
      values.erase(edit.name);
    } else if (values.insert_or_assign(edit.name, *edit.value).second) {
      order.push_back(edit.name);
    }
  }
  std::vector<std::string> environment;
  for (const auto& name : order) {
    // A name removed and set again appears twice in `order`; take it once.
    if (auto it = values.find(name); it != values.end()) {
      environment.push_back(name + "=" + it->second);
      values.erase(it);
    }
  }
  return environment;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // errno is taken before the message is formed, which could change it.
  if (value) {
    if (::setenv(name.c_str(), value->c_str(), 1) != 0) {
      const int error = errno;
      throw std::system_error(error, std::generic_category(), fmt::format("cannot set {}={}", name, *value));
    }
  } else if (::unsetenv(name.c_str()) != 0) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), fmt::format("cannot remove {}", name));
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  saved_.push_back({name, get_env(name)});
  set_env(name, value);
  return *this;
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable changed twice ends with its first saved value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) {
      ::setenv(it->name.c_str(), it->value->c_str(), 1);
    } else {
      ::unsetenv(it->name.c_str());
    }
  }
}

}  // namespace testkit
