/*
 * Works out how many releases an update crossed and when its two ends were released.
 * read_changelog_step loads the text, release_headings splits it into lines, parse_heading turns
 * each matching line into a version and a date, and changelog_step ranks those against the old and
 * new version. An unset root, an unreadable file or a version that does not parse yields the
 * default ChangelogStep, so callers get a usable count rather than an error.
 */
#include "changelog.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "hook_note.hpp"
#include "semver.hpp"
#include "text_file.hpp"

namespace vesk {
namespace {

// The date is a view into the changelog text, so a Heading must not outlive that text;
// changelog_step copies it into strings of its own.
struct Heading {
  Semver version;
  std::string_view date;  // empty when the heading carries none
};

// A real calendar date, YYYY-MM-DD: it goes into the notice as a date.
bool is_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  auto number = [&](std::size_t from, std::size_t length) -> std::optional<unsigned> {
    unsigned value = 0;
    for (char c : text.substr(from, length)) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (!year || !month || !day) return false;
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2026-02-29 does not.
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(*year)),
                                     std::chrono::month(*month), std::chrono::day(*day))
      .ok();
}

std::string_view trim(std::string_view text) {
  // The carriage return is in the set so that files with CRLF line ends parse alike.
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
  const std::optional<Semver> version = parse_semver(trim(line.substr(0, close)));
  if (!version) return std::nullopt;
  Heading heading{*version, {}};
  std::string_view rest = trim(line.substr(close + 1));
  // The dash is optional, and text that is no date costs only the date: "## [1.10.9] - soon" still
  // counts as a release.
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
    // The last line may lack a newline. Going on would remove npos + 1, which wraps to 0,
    // characters and loop forever.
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
  ChangelogStep step;
  const std::optional<Semver> old_semver = parse_semver(old_version);
  const std::optional<Semver> new_semver = parse_semver(new_version);
  if (!old_semver || !new_semver) return step;

  // Entries may come in any order; precedence alone decides what lies between.
  bool has_old = false, has_new = false;
  std::vector<Semver> between;
  for (const Heading& heading : release_headings(text)) {
    const auto to_old = compare_precedence(heading.version, *old_semver);
    const auto to_new = compare_precedence(heading.version, *new_semver);
    // The first entry of a release gives its date, as the newest comes first.
    if (to_old == 0 && !has_old) {
      has_old = true;
      step.old_date = heading.date;
    }
    if (to_new == 0 && !has_new) {
      has_new = true;
      step.new_date = heading.date;
    }
    // Above the old version, up to and including the new one: from 1.2.0 to 1.4.0, the headings
    // 1.4.0, 1.3.0 and 1.2.0 leave two.
    if (to_old > 0 && to_new <= 0) between.push_back(heading.version);
  }
  // Without an entry for the new release the tally would be partial, so the count stays 1; an old
  // date already found is kept.
  if (!has_new) return step;
  // A release listed twice (say once with build metadata) is still one release.
  auto less = [](const Semver& a, const Semver& b) { return compare_precedence(a, b) < 0; };
  auto same = [](const Semver& a, const Semver& b) { return compare_precedence(a, b) == 0; };
  // unique drops only equal neighbours, hence the sort. The tail it leaves needs no erasing, as
  // only the number of releases is used.
  std::sort(between.begin(), between.end(), less);
  const auto releases = std::unique(between.begin(), between.end(), same) - between.begin();
  // With equal versions or a downgrade nothing lies between, and the 1 keeps the promised minimum.
  step.step_count = static_cast<int>(std::max<std::ptrdiff_t>(1, releases));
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
