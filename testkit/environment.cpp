#include "testkit/environment.hpp"

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/environment.hpp"

namespace testkit {

namespace {

// NULs shown, so that the message names what was given.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

// Refused before any child starts: a NUL would cut the entry short, a '='
// would move the name's end.
void check_edit(const EnvEdit& edit) {
  const char* fault = !platform::valid_variable_name(edit.name)           ? "the name is empty or holds '=' or a NUL"
                      : edit.value && edit.value->find('\0') != std::string::npos ? "the value holds a NUL"
                                                                                  : nullptr;
  if (fault != nullptr) {
    throw std::system_error(EINVAL, std::generic_category(),
                            fmt::format("cannot pass variable \"{}\" to a child: {}", shown(edit.name), fault));
  }
}

}  // namespace

std::vector<std::string> environment_with(const EnvEdits& edits) {
  for (const auto& edit : edits) check_edit(edit);
  struct Entry {
    std::string name;
    std::string value;
    bool removed = false;
  };
  // Each name's entry found through its key, so that building is linear in
  // the number of variables; a removed entry stays in place, marked.
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> index_of;
  for (const std::string& text : platform::environment_entries()) {
    const auto end = platform::variable_name_end(text);
    if (end == std::string::npos) continue;
    // The first of two entries of one name is the one kept.
    if (index_of.try_emplace(platform::variable_key(std::string_view(text).substr(0, end)), entries.size()).second) {
      entries.push_back({text.substr(0, end), text.substr(end + 1)});
    }
  }
  for (const auto& edit : edits) {
    const std::string key = platform::variable_key(edit.name);
    const auto it = index_of.find(key);
    if (!edit.value) {
      if (it != index_of.end()) {
        entries[it->second].removed = true;
        index_of.erase(it);
      }
    } else if (it != index_of.end()) {
      entries[it->second] = {edit.name, *edit.value};  // the edit's spelling, in the inherited one's place
    } else {
      index_of.emplace(key, entries.size());
      entries.push_back({edit.name, *edit.value});
    }
  }
  std::vector<std::string> environment;
  environment.reserve(index_of.size());
  for (const auto& entry : entries) {
    if (!entry.removed) environment.push_back(entry.name + "=" + entry.value);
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
