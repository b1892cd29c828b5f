// is_semver against the regular expression semver.org gives for the grammar,
// and precedence as an order: an input of two lines is two versions compared.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "semver.hpp"

namespace {

const std::regex& semver_org() {
  static const std::regex pattern(
      R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)");
  return pattern;
}

// Antisymmetric, reflexive, blind to build metadata, and what is_newer says.
void check_order(std::string_view a_text, std::string_view b_text) {
  const auto a = vesk::parse_semver(a_text);
  const auto b = vesk::parse_semver(b_text);
  if (!a || !b) return;
  const auto ab = vesk::compare_precedence(*a, *b);
  if (vesk::compare_precedence(*b, *a) != (0 <=> ab)) __builtin_trap();
  if (vesk::compare_precedence(*a, *a) != 0) __builtin_trap();
  const auto a_released = vesk::parse_semver(a_text.substr(0, a_text.find('+')));
  if (!a_released || vesk::compare_precedence(*a_released, *b) != ab) __builtin_trap();
  if (vesk::is_newer(a_text, b_text) != (ab > 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool ours = vesk::is_semver(text);
  // std::regex recurses per character; long inputs would only test its stack.
  if (size <= 256 && ours != std::regex_match(text, semver_org())) __builtin_trap();
  if (const auto newline = text.find('\n'); newline != std::string::npos) {
    check_order(std::string_view(text).substr(0, newline),
                std::string_view(text).substr(newline + 1));
  }
  return 0;
}
