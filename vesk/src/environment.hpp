#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

// A variable of our own environment, or nothing when it is unset.
std::optional<std::string> env_var(const char* name);

// Where vesk keeps its state: KOV_HOME, else $HOME/.kov.
std::filesystem::path home_dir();

// The plugin's install root, handed to us by the host.
std::optional<std::filesystem::path> plugin_root();

// The version this vesk announces: KOV_OVERRIDE_PKG_VERSION, else the built-in one.
std::string running_version();

}  // namespace vesk
