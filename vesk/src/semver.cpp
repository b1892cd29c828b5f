#include "semver.hpp"

#include <algorithm>

namespace vesk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// A numeric core part: digits, no leading zero unless it is "0".
bool is_numeric_part(std::string_view part) {
  if (part.empty() || !all_digits(part)) return false;
  return part.size() == 1 || part.front() != '0';
}

// Splits off the text before the first dot; `rest` keeps what follows it.
std::string_view next_identifier(std::string_view& rest) {
  const auto dot = rest.find('.');
  const std::string_view ident = rest.substr(0, dot);
  rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
  return ident;
}

// Dot-separated identifiers; numeric pre-release identifiers may not have leading zeros.
bool is_identifier_list(std::string_view list, bool forbid_leading_zero) {
  if (list.empty() || list.back() == '.') return false;
  while (!list.empty()) {
    const std::string_view ident = next_identifier(list);
    if (ident.empty() || !std::all_of(ident.begin(), ident.end(), is_ident_char)) return false;
    if (forbid_leading_zero && all_digits(ident) && !is_numeric_part(ident)) return false;
  }
  return true;
}

// Both without leading zeros, so the longer number is the larger.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Numeric identifiers compare as numbers and rank below alphanumeric ones,
// which compare by ASCII; a longer list ranks higher when one is a prefix.
std::strong_ordering compare_prerelease(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const std::string_view x = next_identifier(a);
    const std::string_view y = next_identifier(b);
    const bool x_numeric = all_digits(x);
    const bool y_numeric = all_digits(y);
    std::strong_ordering order = std::strong_ordering::equal;
    if (x_numeric && y_numeric) {
      order = compare_numbers(x, y);
    } else if (x_numeric != y_numeric) {
      order = x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = x.compare(y) <=> 0;
    }
    if (order != 0) return order;
  }
  return !a.empty() <=> !b.empty();
}

}  // namespace

std::optional<Semver> parse_semver(std::string_view text) {
  Semver version;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (!is_identifier_list(version.build, false)) return std::nullopt;
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.prerelease = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (!is_identifier_list(version.prerelease, true)) return std::nullopt;
  }
  const auto first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  version.major = text.substr(0, first_dot);
  text.remove_prefix(first_dot + 1);
  const auto second_dot = text.find('.');
  if (second_dot == std::string_view::npos) return std::nullopt;
  version.minor = text.substr(0, second_dot);
  version.patch = text.substr(second_dot + 1);  // a further dot makes it non-numeric
  for (std::string_view part : {version.major, version.minor, version.patch}) {
    if (!is_numeric_part(part)) return std::nullopt;
  }
  return version;
}

bool is_semver(std::string_view text) { return parse_semver(text).has_value(); }

std::strong_ordering compare_precedence(const Semver& a, const Semver& b) {
  for (auto part : {&Semver::major, &Semver::minor, &Semver::patch}) {
    if (auto order = compare_numbers(a.*part, b.*part); order != 0) return order;
  }
  // A release ranks above any of its pre-releases.
  if (a.prerelease.empty() != b.prerelease.empty()) {
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_prerelease(a.prerelease, b.prerelease);
}

bool is_newer(std::string_view version, std::string_view than) {
  const std::optional<Semver> a = parse_semver(version);
  const std::optional<Semver> b = parse_semver(than);
  return a && b && compare_precedence(*a, *b) > 0;
}

bool precedence_differs(std::string_view a, std::string_view b) {
  const std::optional<Semver> x = parse_semver(a);
  const std::optional<Semver> y = parse_semver(b);
  return x && y && compare_precedence(*x, *y) != 0;
}

}  // namespace vesk
