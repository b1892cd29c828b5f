#include "changelog.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "hook_note.hpp"
#include "semver.hpp"
#include "text_file.hpp"

namespace vesk {
namespace {

struct Heading {
  std::string_view version;
  std::string_view date;  // empty when the heading carries none
};

bool is_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "## [1.10.9] - 2026-05-15"; headings of other shapes (Unreleased, deeper
// levels, no brackets) are not release entries.
std::optional<Heading> parse_heading(std::string_view line) {
  constexpr std::string_view prefix = "## [";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  Heading heading{trim(line.substr(0, close)), {}};
  if (!is_semver(heading.version)) return std::nullopt;
  std::string_view rest = trim(line.substr(close + 1));
  if (rest.starts_with('-')) rest = trim(rest.substr(1));
  // Dates go into the notice, so only a plain date is taken.
  if (is_date(rest)) heading.date = rest;
  return heading;
}

std::vector<Heading> release_headings(std::string_view text) {
  std::vector<Heading> headings;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto heading = parse_heading(trim(text.substr(0, end)))) headings.push_back(*heading);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return headings;
}

}  // namespace

std::filesystem::path changelog_path(const std::filesystem::path& plugin_root) {
  return plugin_root / "CHANGELOG.md";
}

ChangelogStep changelog_step(std::string_view text, std::string_view old_version,
                             std::string_view new_version) {
  const std::vector<Heading> headings = release_headings(text);
  auto find = [&](std::string_view version) {
    return std::find_if(headings.begin(), headings.end(),
                        [&](const Heading& h) { return h.version == version; });
  };
  const auto old_it = find(old_version);
  const auto new_it = find(new_version);

  ChangelogStep step;
  if (old_it != headings.end()) step.old_date = old_it->date;
  if (new_it != headings.end()) {
    step.new_date = new_it->date;
    step.step_count = static_cast<int>(std::max<std::ptrdiff_t>(1, old_it - new_it));
  }
  return step;
}

ChangelogStep read_changelog_step(const std::optional<std::filesystem::path>& plugin_root,
                                  std::string_view old_version, std::string_view new_version,
                                  std::ostream& err) {
  if (!plugin_root) {
    hook_note(err, "CLAUDE_PLUGIN_ROOT is not set; counting the update as one release");
    return {};
  }
  FileText text = read_text_file(changelog_path(*plugin_root), max_changelog_bytes);
  if (!text.text) {
    hook_note(err, fmt::format("{}; counting the update as one release", text.problem));
    return {};
  }
  return changelog_step(*text.text, old_version, new_version);
}

}  // namespace vesk
