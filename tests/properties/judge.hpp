#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "suite/product.hpp"
#include "suite/vesk_run.hpp"

// Runs of vesk judged for a property, and the report of a falsified one.
namespace properties {

// An expectation vesk did not meet, in words like the scenarios' messages,
// and the run it was seen on.
struct Violation {
  std::string expectation;
  std::optional<suite::VeskRun> run;
};
// Nothing: every expectation held.
using Outcome = std::optional<Violation>;

// One finished run and its two streams decoded with replacement.
struct JudgedRun {
  suite::VeskRun run;
  std::string stdout_text;
  std::string stderr_text;

  Violation violated(std::string expectation) const { return {std::move(expectation), run}; }
};

// Runs the command; a violation when the run cannot be judged (output past
// the bound or held open, the suite interrupted).
std::pair<JudgedRun, Outcome> run_judged(const suite::VeskCommand& command);
// Also a violation unless the hook exited 0 and printed only white space.
std::pair<JudgedRun, Outcome> run_hook_idle(const suite::VeskCommand& command);

// The version-change rows of the spools of every perch folder in the
// registry; the first perch (by folder name) holding any, with its count.
struct RowsFound {
  std::string perch;
  std::int64_t rows;
};
std::optional<RowsFound> rows_in_any_perch(const std::filesystem::path& root);
// Every perch folder with its count, by folder name.
std::vector<RowsFound> rows_by_perch(const std::filesystem::path& root);
// A .more-done marker in any perch folder, relative to the root, so that a
// message names it the same in every sandbox; one beside the perch folders
// is no perch's.
std::optional<std::filesystem::path> more_done_marker(const std::filesystem::path& root);

// No white space between the tokens of a JSON text, nor around it.
bool is_compact_json(std::string_view text);

// Checks `check` once; when it fails, notes the failure for the report and
// fails the RapidCheck case with its expectation. RapidCheck then shrinks
// the case, so the note left when the test ends is the shrunk case's.
void hold(const std::function<Outcome()>& check);

// At the end of a falsified property: the expectation, the reproducer
// scripts of the failing run (sh and cmd.exe), and the shrunk case run once
// more, saying when vesk did not behave the same twice.
class FalsificationReport : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& info) override;
};

}  // namespace properties

// Returns the violation from the enclosing check unless `condition` holds.
#define PROPERTY_EXPECT(judged, condition, expectation) \
  do {                                                  \
    if (!(condition)) return (judged).violated(expectation); \
  } while (false)
