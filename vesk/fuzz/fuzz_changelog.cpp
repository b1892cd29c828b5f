// Any changelog, between any two versions: the first two lines of the input
// are the old and the new version, the rest is the changelog. The step count
// never drops below one and dates are plain dates or nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "changelog.hpp"

namespace {

std::string_view next_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

bool plain_date_or_empty(const std::string& date) {
  if (date.empty()) return true;
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < '0' || date[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view old_version = next_line(text);
  const std::string_view new_version = next_line(text);
  const vesk::ChangelogStep step = vesk::changelog_step(text, old_version, new_version);
  if (step.step_count < 1) __builtin_trap();
  if (!plain_date_or_empty(step.old_date) || !plain_date_or_empty(step.new_date)) __builtin_trap();
  return 0;
}
