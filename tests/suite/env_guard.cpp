#include "suite/env_guard.hpp"

#include <string>

namespace suite {

EnvGuard EnvGuard::set(const std::filesystem::path& kov_home, const std::filesystem::path& plugin_root,
                       std::optional<std::string_view> version) {
  EnvGuard guard;  // each value saved before it changes, restored even if a later set fails
  guard.saved_.set(std::string(GUARDED_VARIABLES[0]), kov_home.string())
      .set(std::string(GUARDED_VARIABLES[1]), plugin_root.string())
      .set(std::string(GUARDED_VARIABLES[2]), version ? std::optional<std::string>(*version) : std::nullopt);
  return guard;
}

}  // namespace suite
