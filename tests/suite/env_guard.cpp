/*
 * Snapshots the guarded variables, overwrites them and writes the snapshot back on destruction.
 * The snapshot is a member, so it is complete before the constructor body makes its first change.
 */
#include "suite/env_guard.hpp"

#include "platform/path_text.hpp"
#include "testkit/environment.hpp"

namespace suite {

EnvGuard::Saved::Saved() {
  for (std::size_t i = 0; i < GUARDED_VARIABLES.size(); ++i) {
    values[i] = testkit::get_env(std::string(GUARDED_VARIABLES[i]));
  }
}

EnvGuard::Saved::~Saved() {
  for (std::size_t i = 0; i < GUARDED_VARIABLES.size(); ++i) {
    try {
      testkit::set_env(std::string(GUARDED_VARIABLES[i]), values[i]);
    } catch (...) {  // a destructor must not throw; the next variable is still restored
    }
  }
}

EnvGuard::EnvGuard(const std::filesystem::path& kov_home, const std::filesystem::path& plugin_root,
                   std::optional<std::string_view> version) {
  // The indexes rely on the order of GUARDED_VARIABLES; reordering that array would put these
  // values under the wrong names.
  testkit::set_env(std::string(GUARDED_VARIABLES[0]), platform::path_text(kov_home));
  testkit::set_env(std::string(GUARDED_VARIABLES[1]), platform::path_text(plugin_root));
  testkit::set_env(std::string(GUARDED_VARIABLES[2]),
                   version ? std::optional<std::string>(*version) : std::nullopt);
}

EnvGuard EnvGuard::set(const std::filesystem::path& kov_home, const std::filesystem::path& plugin_root,
                       std::optional<std::string_view> version) {
  // Returned as a temporary and built directly in the caller's object, which works although the
  // guard cannot be copied.
  return EnvGuard(kov_home, plugin_root, version);
}

}  // namespace suite
