#include "semver.hpp"

#include <algorithm>

namespace vesk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric core part: digits, no leading zero unless it is "0".
bool is_numeric_part(std::string_view part) {
  if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit)) return false;
  return part.size() == 1 || part.front() != '0';
}

// Dot-separated identifiers; numeric pre-release identifiers may not have leading zeros.
bool is_identifier_list(std::string_view list, bool forbid_leading_zero) {
  if (list.empty()) return false;
  while (true) {
    auto dot = list.find('.');
    auto ident = list.substr(0, dot);
    if (ident.empty() || !std::all_of(ident.begin(), ident.end(), is_ident_char)) return false;
    if (forbid_leading_zero && std::all_of(ident.begin(), ident.end(), is_digit) &&
        !is_numeric_part(ident)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    list.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_semver(std::string_view text) {
  std::string_view build;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (!is_identifier_list(build, false)) return false;
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    if (!is_identifier_list(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return false;
    if (!is_numeric_part(text.substr(0, dot))) return false;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace vesk
