/*
 * Runs vesk, judges the result and reports a failed property. run_judged rejects runs that cannot
 * be judged, and run_hook_idle adds the hook's own rules; further helpers inspect the perch
 * folders and the sentinel text. hold leaves each failure in `latest`, overwriting the one before,
 * and FalsificationReport takes the last one when the test ends, prints it and runs the case
 * again.
 */
#include "judge.hpp"

#include <iostream>
#include <mutex>

#include <fmt/format.h>
#include <rapidcheck.h>

#include "platform/path_text.hpp"
#include "suite/fixtures.hpp"
#include "suite/product.hpp"
#include "suite/reproducer.hpp"
#include "suite/vesk_run.hpp"
#include "suite/text.hpp"
#include "testkit/files.hpp"

namespace properties {
namespace {

namespace fs = std::filesystem;

// The latest failure of the running property and how to check its case again.
struct Noted {
  std::string test;
  Violation violation;
  // Called after the property body has returned, so a check given to hold must capture its data by
  // value.
  std::function<Outcome()> again;
};
std::optional<Noted> latest;

std::string current_test() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return info ? fmt::format("{}.{}", info->test_suite_name(), info->name()) : "";
}

// The perch folders in the registry, never through a link.
std::vector<fs::path> perch_folders(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  // A missing registry yields no folders, and an error midway ends the walk with those found so
  // far; neither throws.
  for (fs::directory_iterator it(suite::veskery_dir(root), error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (!testkit::is_link(it->path()) && fs::is_directory(it->path(), kind_error)) found.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the first hit and the messages the same on each
  // run.
  std::sort(found.begin(), found.end());
  return found;
}

// As the scenarios' reproducers: the program run-against was given, if any.
suite::ReproducerRun reproduction(const suite::VeskRun& run) {
  return {run.scenario, run.sandbox_root, run.seeded, run.inherited, run.command, suite::given_vesk()};
}

std::string reproducers(const suite::VeskRun& run) {
  std::string text;
  for (const auto& [shell, name] : {std::pair{suite::ReproducerShell::posix_sh, "sh"},
                                    std::pair{suite::ReproducerShell::windows_cmd, "cmd.exe"}}) {
    // Caught for each shell apart, so that a script that cannot be made for one does not lose the
    // other.
    try {
      text += fmt::format("Reproducer of the failed vesk run ({}):\n{}\n",
                          name, suite::reproducer_script(reproduction(run), shell));
    } catch (const std::exception& e) {
      text += fmt::format("No reproducer of the failed vesk run ({}): {}\n", name, e.what());
    }
  }
  return text;
}

}  // namespace

std::pair<JudgedRun, Outcome> run_judged(const suite::VeskCommand& command) {
  JudgedRun judged{suite::run_vesk(command), "", ""};
  const auto& output = judged.run.output;
  judged.stdout_text = suite::decode_lossy_utf8(output.stdout_bytes);
  judged.stderr_text = suite::decode_lossy_utf8(output.stderr_bytes);
  Outcome outcome;
  // Interruption is tested first, as only one violation is kept and it says most about why the run
  // ended.
  if (suite::interrupted()) {
    outcome = judged.violated(suite::interrupted_message());
  } else if (output.output_over_limit) {
    outcome = judged.violated(suite::over_limit_message(output));
  } else if (output.output_held_open) {
    outcome = judged.violated(suite::held_open_message(output));
  }
  // The violation holds its own copy of the run, so moving `judged` out does not empty it.
  return {std::move(judged), std::move(outcome)};
}

std::pair<JudgedRun, Outcome> run_hook_idle(const suite::VeskCommand& command) {
  auto [judged, outcome] = run_judged(command);
  // Checked only when nothing failed before, so the earliest violation is the one reported.
  if (!outcome && !judged.run.output.status.success()) {
    outcome = judged.violated(fmt::format("exit non-zero: {} stderr={}", judged.run.output.status.describe(),
                                          suite::shown(judged.stderr_text)));
  }
  if (!outcome && !suite::trim_unicode_whitespace(judged.stdout_text).empty()) {
    outcome = judged.violated("Stop hook must produce no stdout (hotfix-260517-6om); got: " +
                              suite::shown(judged.stdout_text));
  }
  return {std::move(judged), std::move(outcome)};
}

std::vector<RowsFound> rows_by_perch(const fs::path& root) {
  std::vector<RowsFound> found;
  for (const fs::path& perch : perch_folders(root)) {
    found.push_back({platform::path_text(perch.filename()), suite::count_version_change_rows_in(perch)});
  }
  return found;
}

std::optional<RowsFound> rows_in_any_perch(const fs::path& root) {
  for (RowsFound& found : rows_by_perch(root)) {
    if (found.rows != 0) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> more_done_marker(const fs::path& root) {
  for (const fs::path& place : perch_folders(root)) {
    std::error_code error;
    // A dangling link counts too: something made it.
    if (fs::exists(fs::symlink_status(place / ".more-done", error))) return fs::relative(place / ".more-done", root);
  }
  return std::nullopt;
}

// Looks only at white space outside strings and does not check that the text is JSON: {"a b":1}
// passes, {"a": 1} does not.
bool is_compact_json(std::string_view text) {
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // Skips the character after a backslash. Otherwise the quote in "a\" b" would seem to end
      // the string, and the space after it would count as one between tokens.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

namespace {

// A case that cannot be set up or run fails as a violation too, so that the
// note always belongs to the case RapidCheck shrank to.
Outcome checked(const std::function<Outcome()>& check) {
  try {
    return check();
  } catch (const std::exception& e) {
    return Violation{fmt::format("the case could not be run: {}", e.what()), std::nullopt};
  }
}

}  // namespace

void hold(const std::function<Outcome()>& check) {
  Outcome outcome = checked(check);
  if (!outcome) return;
  // Must come before RC_FAIL, which throws and leaves this function.
  latest = Noted{current_test(), *outcome, check};
  RC_FAIL(outcome->expectation);
}

void FalsificationReport::OnTestEnd(const testing::TestInfo& info) {
  // Emptied at the end of every test, passed or not, so a note cannot reach a later test's report.
  std::optional<Noted> noted = std::exchange(latest, std::nullopt);
  if (!info.result()->Failed() || !noted || noted->test != fmt::format("{}.{}", info.test_suite_name(), info.name())) {
    return;
  }
  std::string report = fmt::format("The shrunk case of {} fails: {}\n", noted->test, noted->violation.expectation);
  // There is no run when the case threw before vesk gave a result; the report then has only the
  // expectation.
  if (noted->violation.run) {
    const suite::CapturedOutput& output = noted->violation.run->output;
    report += fmt::format("{}\n{}\n", suite::run_ended_line(output), suite::run_output_line(output));
    report += reproducers(*noted->violation.run);
    testing::Test::RecordProperty("reproducer", suite::reproducer_script(reproduction(*noted->violation.run)));
  }
  // Once more, to tell a fault from a vesk that does not do the same twice.
  const Outcome again = checked(noted->again);
  // Only the expectation texts are compared. A message naming something that changes from run to
  // run, such as a sandbox path, would make a steady failure look like a different one.
  if (!again) {
    report += fmt::format(
        "vesk did not behave the same twice: run once more, the shrunk case passed.\n  first run: {}\n  second "
        "run: every expectation held\n",
        noted->violation.expectation);
  } else if (again->expectation != noted->violation.expectation) {
    report += fmt::format("vesk did not behave the same twice: run once more, the shrunk case failed otherwise.\n"
                          "  first run: {}\n  second run: {}\n",
                          noted->violation.expectation, again->expectation);
  } else {
    report += "Run once more, the shrunk case fails the same way.\n";
  }
  std::cout << report << std::flush;
}

}  // namespace properties
