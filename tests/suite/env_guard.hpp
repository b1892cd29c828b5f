#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace suite {

// What an EnvGuard changes, in the order it saves, sets and restores them.
inline constexpr std::array<std::string_view, 3> GUARDED_VARIABLES{"KOV_HOME", "CLAUDE_PLUGIN_ROOT",
                                                                   "KOV_OVERRIDE_PKG_VERSION"};

// Points KOV_HOME and CLAUDE_PLUGIN_ROOT at a sandbox and sets or removes
// KOV_OVERRIDE_PKG_VERSION; puts back exactly what was there (absent stays
// absent) when it goes out of scope.
class EnvGuard {
 public:
  // Reads all three variables, then sets them in order; a failed set still
  // restores all three.
  [[nodiscard]] static EnvGuard set(const std::filesystem::path& kov_home,
                                    const std::filesystem::path& plugin_root,
                                    std::optional<std::string_view> version);

  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // Restores in GUARDED_VARIABLES order, never looking at the current values.
  // A member of its own, so it also runs when the guard's constructor throws.
  struct Saved {
    Saved();
    ~Saved();
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;
    std::array<std::optional<std::string>, GUARDED_VARIABLES.size()> values;
  };

  EnvGuard(const std::filesystem::path& kov_home, const std::filesystem::path& plugin_root,
           std::optional<std::string_view> version);

  Saved saved_;
};

}  // namespace suite
