// is_semver against the regular expression semver.org gives for the grammar.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "semver.hpp"

namespace {

const std::regex& semver_org() {
  static const std::regex pattern(
      R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)");
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool ours = vesk::is_semver(text);
  // std::regex recurses per character; long inputs would only test its stack.
  if (size <= 256 && ours != std::regex_match(text, semver_org())) __builtin_trap();
  return 0;
}
