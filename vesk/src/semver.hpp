#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace vesk {

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] as semver.org defines it. The parts
// are views into the parsed text, which must outlive them; numbers stay text,
// so a version of any length compares without overflow.
struct Semver {
  std::string_view major;
  std::string_view minor;
  std::string_view patch;
  std::string_view prerelease;  // dot-separated identifiers; empty for a release
  std::string_view build;       // empty when absent; never affects precedence
};

std::optional<Semver> parse_semver(std::string_view text);

bool is_semver(std::string_view text);

// Precedence: the numbers, then the pre-release identifiers (a release ranks
// above its pre-releases). Build metadata is ignored, so 1.0.0+a == 1.0.0+b.
std::strong_ordering compare_precedence(const Semver& a, const Semver& b);

// Whether `version` ranks above `than`; false unless both are semantic versions.
bool is_newer(std::string_view version, std::string_view than);

// Whether the two rank apart, either way round; false unless both are
// semantic versions. Build metadata alone never sets them apart.
bool precedence_differs(std::string_view a, std::string_view b);

}  // namespace vesk
