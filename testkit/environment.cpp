/*
 * Builds the environment list for a child, and changes our own environment with a way back.
 * environment_with works on a copy and leaves ours alone. ScopedEnv does change it: set saves the
 * old value, then calls set_env, which may throw; the destructor calls platform::set_variable
 * directly, which returns its error instead.
 */
#include "testkit/environment.hpp"

#include <map>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/environment.hpp"

namespace testkit {

std::vector<std::string> environment_with(const EnvEdits& edits) {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> order;
  for (const std::string& text : platform::environment_entries()) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string name = text.substr(0, eq);
    // If a name occurs twice, emplace keeps the first value and the name enters `order` once.
    if (values.emplace(name, text.substr(eq + 1)).second) order.push_back(std::move(name));
  }
  // With A=1 and B=2, removing A and then setting it to 3 leaves `order` as A, B, A; the result is
  // A=3, B=2, so A keeps its old place.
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

std::optional<std::string> get_env(const std::string& name) { return platform::get_variable(name); }

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (const int error = platform::set_variable(name, value); error != 0) {
    throw std::system_error(error, std::generic_category(),
                            value ? fmt::format("cannot set {}={}", name, *value) : fmt::format("cannot remove {}", name));
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  saved_.push_back({name, get_env(name)});
  set_env(name, value);
  return *this;
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable changed twice ends with its first saved value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) platform::set_variable(it->name, it->value);
}

}  // namespace testkit
