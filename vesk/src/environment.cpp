/*
 * Looks settings up in the process environment on each call; env_var hands back an empty value as
 * it is, while the other functions treat it as unset.
 */
#include "environment.hpp"

#include <cstdlib>

namespace vesk {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_dir() {
  // KOV_HOME is taken as the folder itself, whereas HOME gets .kov appended: /home/u becomes
  // /home/u/.kov.
  if (auto kov_home = env_var("KOV_HOME"); kov_home && !kov_home->empty()) return std::filesystem::path(*kov_home);
  if (auto home = env_var("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".kov";
  return std::nullopt;
}

std::optional<std::filesystem::path> plugin_root() {
  auto root = env_var("CLAUDE_PLUGIN_ROOT");
  if (!root || root->empty()) return std::nullopt;
  return std::filesystem::path(*root);
}

std::string running_version() {
  if (auto v = env_var("KOV_OVERRIDE_PKG_VERSION"); v && !v->empty()) return *v;
  return VESK_BUILTIN_VERSION;
}

}  // namespace vesk
