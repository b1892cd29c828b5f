#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// A variable of our own environment, or nothing when it is unset.
std::optional<std::string> env_var(const char* name);

// Where vesk keeps its state: KOV_HOME, else $HOME/.kov (on Windows
// %USERPROFILE%\.kov before $HOME/.kov); nothing when all
// are unset or empty, rather than a folder relative to wherever we were started.
std::optional<std::filesystem::path> home_dir();
#ifdef _WIN32
inline constexpr std::string_view no_home_problem = "neither KOV_HOME, USERPROFILE nor HOME is set";
#else
inline constexpr std::string_view no_home_problem = "neither KOV_HOME nor HOME is set";
#endif

// The plugin's install root, handed to us by the host.
std::optional<std::filesystem::path> plugin_root();

// The version this vesk announces: KOV_OVERRIDE_PKG_VERSION, else the built-in one.
std::string running_version();

}  // namespace vesk
