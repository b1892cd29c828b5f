/*
 * Reads semantic versions and ranks them, keeping every number as text so that no length
 * overflows. parse_version cuts the text from the right, first the build metadata, then the
 * pre-release, then the three core numbers, and gives nothing as soon as one part breaks the
 * grammar. The comparison relies on what parsing has ensured, above all non-empty identifiers and
 * no leading zeros, so a Version filled by hand must keep those rules too.
 */
#include "semver.hpp"

#include <stdexcept>

namespace properties {
namespace {

// Explicit ASCII ranges keep the answer independent of the locale and turn down every byte of a
// non-ASCII character.
bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// True for empty text as well, so callers must rule that out themselves.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "0", or digits without a leading zero.
bool is_numeric_identifier(std::string_view text) {
  return !text.empty() && all_digits(text) && (text.size() == 1 || text[0] != '0');
}

bool is_plain_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

// Dot-separated; nothing when an identifier is empty.
std::optional<std::vector<std::string>> split_dots(std::string_view text) {
  std::vector<std::string> parts;
  // The part is stored before the end is tested, so text without a dot gives one part, and "",
  // "a..b" and "a." all end in the empty-part return.
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (parts.back().empty()) return std::nullopt;
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Needs digits without leading zeros: then the longer number is the larger, as "10" against "9",
// and at equal length text order is numeric order.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // The build is cut off first because it may itself contain '-': in "1.0.0+a-b" the dash must not
  // start a pre-release.
  const std::size_t plus = text.find('+');
  std::string_view rest = text.substr(0, plus);
  Version version;
  if (plus != std::string_view::npos) {
    auto build = split_dots(text.substr(plus + 1));
    if (!build) return std::nullopt;
    for (const std::string& part : *build) {
      // Leading zeros are allowed here, so "1.0.0+001" parses.
      if (!is_plain_identifier(part)) return std::nullopt;
    }
    version.build = std::move(*build);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // pre-release "a-b".
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto prerelease = split_dots(rest.substr(dash + 1));
    if (!prerelease) return std::nullopt;
    for (const std::string& part : *prerelease) {
      // All digits: a number, so no leading zero; otherwise any identifier.
      if (!is_plain_identifier(part) || (all_digits(part) && !is_numeric_identifier(part))) return std::nullopt;
    }
    version.prerelease = std::move(*prerelease);
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (!core || core->size() != 3) return std::nullopt;
  for (const std::string& part : *core) {
    if (!is_numeric_identifier(part)) return std::nullopt;
  }
  version.major = (*core)[0];
  version.minor = (*core)[1];
  version.patch = (*core)[2];
  return version;
}

bool is_semantic_version(std::string_view text) { return parse_version(text).has_value(); }

std::strong_ordering precedence(const Version& a, const Version& b) {
  // Stops at the first difference: for 1.9.9 against 1.10.0 the minors decide, and the patches are
  // not compared.
  for (auto part : {&Version::major, &Version::minor, &Version::patch}) {
    if (const auto order = compare_numbers(a.*part, b.*part); order != 0) return order;
  }
  // A release ranks above its pre-releases.
  if (a.prerelease.empty() != b.prerelease.empty()) {
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool x_number = all_digits(x), y_number = all_digits(y);
    std::strong_ordering order = std::strong_ordering::equal;
    if (x_number && y_number) {
      order = compare_numbers(x, y);
    } else if (x_number != y_number) {
      // A numeric identifier ranks below one with a letter or dash, whatever its value.
      order = x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = x.compare(y) <=> 0;
    }
    if (order != 0) return order;
  }
  // With all shared identifiers equal, the longer list ranks higher, as alpha.1 above alpha. Two
  // releases compare 0 with 0 and are equal, even if their builds differ.
  return a.prerelease.size() <=> b.prerelease.size();
}

std::strong_ordering precedence(std::string_view a, std::string_view b) {
  const auto x = parse_version(a);
  const auto y = parse_version(b);
  // Throws because no ordering value could report unreadable input.
  if (!x || !y) throw std::invalid_argument("precedence of a text that is no semantic version");
  return precedence(*x, *y);
}

}  // namespace properties
