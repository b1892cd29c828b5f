#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Our own process environment, in UTF-8 (wide at the boundary on Windows).
namespace platform {

// Every "NAME=value" entry, in the system's order, Windows's hidden
// per-drive entries ("=C:=C:\...") among them.
std::vector<std::string> environment_entries();

// Whether `name` can name a variable: not empty, no NUL, no '=' save, on
// Windows, a leading one (the per-drive names "=C:").
bool valid_variable_name(std::string_view name) noexcept;
// Where an entry's name ends, at its '=' (a leading '=' is part of a name),
// or npos.
inline std::size_t variable_name_end(std::string_view entry) noexcept { return entry.find('=', 1); }
// A name in the form in which two names of one variable are equal: the name
// itself on POSIX; on Windows, which compares names regardless of case,
// upper-cased as the system's own table does. A key for hashing or sorting.
std::string variable_key(std::string_view name);

std::optional<std::string> get_variable(const std::string& name);

// Sets (a value) or removes (nothing) a variable. Returns 0 or an errno value
// (EINVAL for a name valid_variable_name refuses, or a value holding a NUL).
int set_variable(const std::string& name, const std::optional<std::string>& value) noexcept;

}  // namespace platform
