#include "settings.hpp"

#include "file_at.hpp"
#include "platform/environment.hpp"

namespace vesk {

// On Windows the Win32 block, which children inherit, never the C runtime's copy of it.
std::optional<std::string> env_var(const char* name) { return platform::get_variable(name); }

std::optional<std::filesystem::path> home_dir() {
  if (auto kov_home = env_var("KOV_HOME"); kov_home && !kov_home->empty()) return path_from_text(*kov_home);
#ifdef _WIN32
  // A Windows user's own folder is USERPROFILE; HOME only where a POSIX layer set it.
  if (auto profile = env_var("USERPROFILE"); profile && !profile->empty()) return path_from_text(*profile) / ".kov";
#endif
  if (auto home = env_var("HOME"); home && !home->empty()) return path_from_text(*home) / ".kov";
  return std::nullopt;
}

std::optional<std::filesystem::path> plugin_root() {
  auto root = env_var("CLAUDE_PLUGIN_ROOT");
  if (!root || root->empty()) return std::nullopt;
  return path_from_text(*root);
}

std::string running_version() {
  if (auto v = env_var("KOV_OVERRIDE_PKG_VERSION"); v && !v->empty()) return *v;
  return VESK_BUILTIN_VERSION;
}

}  // namespace vesk
