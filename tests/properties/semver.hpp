#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Semantic versions as semver.org's grammar defines them, judged on the
// suite's side: a check must not borrow the product's own reading.
namespace properties {

struct Version {
  std::string major, minor, patch;  // numbers as text, so any length compares
  std::vector<std::string> prerelease;
  std::vector<std::string> build;
};

std::optional<Version> parse_version(std::string_view text);
bool is_semantic_version(std::string_view text);

// The numbers, then the pre-release identifiers; build metadata plays no part.
std::strong_ordering precedence(const Version& a, const Version& b);
// For two texts that must both be semantic versions.
std::strong_ordering precedence(std::string_view a, std::string_view b);

}  // namespace properties
