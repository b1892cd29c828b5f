#pragma once

#include <optional>
#include <string>
#include <vector>

#include <rapidcheck.h>

#include "home.hpp"

// Generators of what a home holds. Versions have multi-digit parts,
// pre-releases and build metadata; the choices shrink toward the plain.
namespace properties::gen {

rc::Gen<std::string> version();
// A version near `of`: equal, another build of it, one just above or below,
// or any other.
rc::Gen<std::string> version_near(std::string of);
// Texts that are no semantic version and do not begin with "-".
rc::Gen<std::string> near_miss_version();

// 0-12 entries newest first, distinct in precedence; `old_version` and
// `new_version` each listed or not.
rc::Gen<std::vector<ChangelogEntry>> changelog(std::optional<std::string> old_version, std::string new_version);

// 2-12 releases of one minor line, newest first, a few patches apart: a
// changelog where a step count can grow past a handful.
rc::Gen<std::vector<ChangelogEntry>> release_line();

// Valid sentinels in any white space and member order, with extra members.
rc::Gen<Sentinel> valid_sentinel(std::string version);
// Not JSON, not an object, or a version that is not a string or no version.
rc::Gen<Sentinel> malformed_sentinel();

// Any non-empty text, valid UTF-8.
rc::Gen<std::string> session_id();
// 1-6 perches with distinct session ids, live ones with their psyche
// partner, one of them carrying `session` in any position.
rc::Gen<std::vector<fixtures::Perch>> perches_with(std::string session);

// A compact JSON object with extra members; session_id and stop_hook_active
// as given, each left out when nothing.
rc::Gen<HookInput> hook_input(std::optional<std::string> session, std::optional<bool> stop_hook_active);
// Unset, "1", or another value.
rc::Gen<std::optional<std::string>> echo_commune();
// Unset or another value than "1".
rc::Gen<std::optional<std::string>> echo_commune_not_guarding();

}  // namespace properties::gen
