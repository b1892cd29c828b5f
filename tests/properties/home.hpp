#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/home.hpp"
#include "suite/product.hpp"

// One generated home for a run of vesk: what is seeded in it, what the hook
// is given, and what follows from that for the judge.
namespace properties {

struct ChangelogEntry {
  std::string version;
  std::string date;  // YYYY-MM-DD
};

// The changelog text: a title, then the entries as given, newest first.
std::string changelog_text(const std::vector<ChangelogEntry>& entries);

enum class SentinelKind { absent, valid, malformed };

struct Sentinel {
  SentinelKind kind = SentinelKind::absent;
  std::string bytes;    // as seeded; empty when absent
  std::string version;  // the version a valid one names
};

// What the host hands the hook on stdin, and the facts in it.
struct HookInput {
  std::string text;
  std::optional<std::string> session_id;
  std::optional<bool> stop_hook_active;
};

struct Home {
  std::string running;  // KOV_OVERRIDE_PKG_VERSION
  Sentinel sentinel;
  std::vector<ChangelogEntry> changelog;
  std::vector<fixtures::Perch> perches;  // in the order they are registered
  HookInput input;
  std::optional<std::string> echo_commune;  // VESK_ECHO_COMMUNE; nothing: unset
};

// The perch whose record carries the input's session id, if any.
const fixtures::Perch* matching_perch(const Home& home);
// No perch registered, stop_hook_active true, or VESK_ECHO_COMMUNE exactly "1".
bool has_guard(const Home& home);

// Seeds perches, changelog and sentinel into `root`, through the suite's
// writers, so that a failure can rebuild them.
void seed(const Home& home, const std::filesystem::path& root);
// vesk hook-idle for the home's running version, stdin and echo-commune value.
suite::VeskCommand hook_command(const Home& home, const std::filesystem::path& root);

// The home as a person reads it, for RapidCheck's counterexample.
void showValue(const Home& home, std::ostream& os);

}  // namespace properties
