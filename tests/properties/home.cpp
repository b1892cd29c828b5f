/*
 * Turns a generated Home into what a run needs: seed writes its files, and hook_command builds the
 * command with its environment and stdin. matching_perch and has_guard derive facts from the same
 * Home without touching the disk, and showValue prints it for a counterexample. Seeding has to
 * come before the command is run, as both work on the same root.
 */
#include "home.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "suite/files.hpp"
#include "suite/fixtures.hpp"
#include "suite/sentinel.hpp"
#include "suite/text.hpp"

namespace properties {

std::string changelog_text(const std::vector<ChangelogEntry>& entries) {
  std::string text = "# Changelog\n";
  for (const ChangelogEntry& entry : entries) {
    text += fmt::format("\n## [{}] - {}\n\n- Entry for {}.\n", entry.version, entry.date, entry.version);
  }
  return text;
}

// The pointer refers into home.perches, so it is good only while that Home lives and the vector is
// unchanged. An input without a session id matches nothing.
const fixtures::Perch* matching_perch(const Home& home) {
  if (!home.input.session_id) return nullptr;
  const auto found = std::find_if(home.perches.begin(), home.perches.end(),
                                  [&](const fixtures::Perch& perch) { return perch.session_id == *home.input.session_id; });
  return found == home.perches.end() ? nullptr : &*found;
}

bool has_guard(const Home& home) {
  // An empty optional equals neither true nor "1", so an absent value is no guard, and neither is
  // false or " 1".
  return home.perches.empty() || home.input.stop_hook_active == true || home.echo_commune == "1";
}

void seed(const Home& home, const std::filesystem::path& root) {
  for (const fixtures::Perch& perch : home.perches) suite::register_perch_record(root, perch);
  suite::write_file_exact(suite::changelog_path(root), changelog_text(home.changelog));
  // Malformed bytes may be empty, so the kind decides whether to write, not the length.
  if (home.sentinel.kind != SentinelKind::absent) suite::write_sentinel_raw(root, home.sentinel.bytes);
}

suite::VeskCommand hook_command(const Home& home, const std::filesystem::path& root) {
  suite::VeskCommand command = suite::hook_idle_command(root, home.running);
  // After the builder's removal of the same variable, so it wins.
  if (home.echo_commune) command.env("VESK_ECHO_COMMUNE", *home.echo_commune);
  command.stdin_bytes(home.input.text);
  return command;
}

// RapidCheck finds this overload by its name and the namespace of Home, so both must stay.
void showValue(const Home& home, std::ostream& os) {
  os << "\n  running version: " << home.running << "\n  sentinel: ";
  switch (home.sentinel.kind) {
    case SentinelKind::absent:
      os << "none";
      break;
    case SentinelKind::valid:
      os << "naming " << home.sentinel.version << ", bytes " << suite::quoted_form(home.sentinel.bytes);
      break;
    case SentinelKind::malformed:
      os << "malformed, bytes " << suite::quoted_form(home.sentinel.bytes);
      break;
  }
  os << "\n  changelog headings:";
  if (home.changelog.empty()) os << " none";
  for (const ChangelogEntry& entry : home.changelog) os << " [" << entry.version << "]";
  os << "\n  perches:";
  if (home.perches.empty()) os << " none";
  for (const fixtures::Perch& perch : home.perches) {
    os << "\n    " << perch.id << " (" << perch.mode << ") session " << suite::quoted_form(perch.session_id);
  }
  os << "\n  stdin: " << suite::quoted_form(home.input.text);
  // Absent and false are printed apart, because the input differs even though neither guards.
  os << "\n  guards: stop_hook_active "
     << (home.input.stop_hook_active ? (*home.input.stop_hook_active ? "true" : "false") : "absent")
     << ", VESK_ECHO_COMMUNE " << (home.echo_commune ? suite::quoted_form(*home.echo_commune) : "unset")
     << (home.perches.empty() ? ", no perch registered" : "") << "\n";
}

}  // namespace properties
