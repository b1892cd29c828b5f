#pragma once

#include <string_view>

namespace vesk {

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] as semver.org defines it.
bool is_semver(std::string_view text);

}  // namespace vesk
