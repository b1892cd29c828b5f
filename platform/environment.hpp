#pragma once

#include <optional>
#include <string>
#include <vector>

// Our own process environment, in UTF-8 (wide at the boundary on Windows).
namespace platform {

// Every "NAME=value" entry, in the system's order. Windows's hidden
// per-drive entries ("=C:=C:\...") are left out.
std::vector<std::string> environment_entries();

std::optional<std::string> get_variable(const std::string& name);

// Sets (a value) or removes (nothing) a variable. Returns 0 or an errno value
// (EINVAL for a name that is empty or holds '=').
int set_variable(const std::string& name, const std::optional<std::string>& value) noexcept;

}  // namespace platform
