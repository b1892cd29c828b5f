#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "testkit/environment.hpp"

namespace suite {

// What an EnvGuard changes, in the order it saves and sets them.
inline constexpr std::array<std::string_view, 3> GUARDED_VARIABLES{"KOV_HOME", "CLAUDE_PLUGIN_ROOT",
                                                                   "KOV_OVERRIDE_PKG_VERSION"};

// Points KOV_HOME and CLAUDE_PLUGIN_ROOT at a sandbox and sets or removes
// KOV_OVERRIDE_PKG_VERSION; puts back exactly what was there (absent stays
// absent) when it goes out of scope.
class EnvGuard {
 public:
  [[nodiscard]] static EnvGuard set(const std::filesystem::path& kov_home,
                                    const std::filesystem::path& plugin_root,
                                    std::optional<std::string_view> version);

 private:
  EnvGuard() = default;
  testkit::ScopedEnv saved_;
};

}  // namespace suite
