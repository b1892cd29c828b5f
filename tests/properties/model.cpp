// The model-based property: random sequences of up to ten commands (hook
// runs, reminders, a new running version, a new perch, a new changelog) in
// one home, each run of vesk checked against a small model of the sentinel
// and of every perch's rows. It follows the rules of the other properties
// and steers clear of what they leave open: two versions of one precedence
// under different texts, a guard over a home without a sentinel, and a
// refused reminder where a sentinel is.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include "generators.hpp"
#include "home.hpp"
#include "judge.hpp"
#include "semver.hpp"
#include "suite/files.hpp"
#include "suite/fixtures.hpp"
#include "suite/scenario_block.hpp"
#include "suite/sentinel.hpp"
#include "suite/text.hpp"

namespace properties {
namespace {

namespace fs = std::filesystem;
namespace rg = rc::gen;

// Where the sequence starts: the versions its commands mostly pick from, so
// that they meet again, the running version and the seeded sentinel.
struct Start {
  std::vector<std::string> pool;
  std::string running;
  Sentinel sentinel;  // absent or valid
};

void showValue(const Start& start, std::ostream& os) {
  os << "\n  versions met: " << fmt::format("{}", fmt::join(start.pool, ", ")) << "\n  running version: "
     << start.running << "\n  sentinel: "
     << (start.sentinel.kind == SentinelKind::absent ? std::string("none")
                                                     : "bytes " + suite::quoted_form(start.sentinel.bytes))
     << "\n  no perch, changelog with no entry\n";
}

struct ModelPerch {
  std::string id;
  std::string session;
};

struct Model {
  std::vector<std::string> pool;
  std::string running;
  std::optional<std::string> sentinel;  // the version it names; nothing: none
  std::vector<ModelPerch> perches;
  std::map<std::string, std::int64_t> rows;  // by perch id
};

Model model_of(const Start& start) {
  return {start.pool, start.running,
          start.sentinel.kind == SentinelKind::valid ? std::optional(start.sentinel.version) : std::nullopt, {}, {}};
}

// The home the commands run in, one block for the whole sequence.
struct Sut {
  explicit Sut(const Start& start) : block(start.running) {
    suite::write_file_exact(suite::changelog_path(root()), changelog_text({}));
    if (start.sentinel.kind != SentinelKind::absent) suite::write_sentinel_raw(root(), start.sentinel.bytes);
  }
  const fs::path& root() const { return block.sandbox().path(); }
  // What an earlier run left in the sentinel, noted as seeded, so that the
  // reproducer of the next run starts from it.
  void note_sentinel() const {
    if (const auto now = suite::read_sentinel(root())) suite::write_sentinel_raw(root(), *now);
  }

  suite::ScenarioBlock block;
  int step = 0;
};

// Ends the sequence at the first run that breaks the model.
struct ModelBroken {
  Violation violation;
};

using ModelCommand = rc::state::Command<Model, Sut>;

rc::Gen<std::string> pool_or_fresh(const Model& m) {
  return rg::oneOf(rg::elementOf(m.pool), rg::elementOf(m.pool), rg::elementOf(m.pool), gen::version());
}

[[noreturn]] void broken(const Sut& sut, const JudgedRun& run, const std::string& what) {
  throw ModelBroken{run.violated(fmt::format("step {}: {}", sut.step, what))};
}

// Every registered perch holds the rows the model counts, and a folder of
// no registered perch holds none.
void expect_rows(const Model& after, const Sut& sut, const JudgedRun& run) {
  for (const RowsFound& found : rows_by_perch(sut.root())) {
    if (found.rows != 0 && !after.rows.contains(found.perch)) {
      broken(sut, run, fmt::format("no version-change row may be queued in {}, a folder of no registered perch; found {}",
                                   found.perch, found.rows));
    }
  }
  for (const ModelPerch& perch : after.perches) {
    const std::int64_t found = suite::count_version_change_rows(sut.root(), perch.id);
    const std::int64_t expected = after.rows.at(perch.id);
    if (found != expected) {
      broken(sut, run, fmt::format("perch {} (session {}) must hold {} version-change row{} after this run; found {}",
                                   perch.id, suite::quoted_form(perch.session), expected, expected == 1 ? "" : "s",
                                   found));
    }
  }
}

void expect_sentinel(const Model& after, const Sut& sut, const JudgedRun& run, const std::optional<std::string>& before,
                     bool unchanged) {
  const auto now = suite::read_sentinel(sut.root());
  if (unchanged) {
    if (now != before) {
      broken(sut, run, fmt::format("sentinel must be unchanged; it was {}, got {}",
                                   before ? suite::quoted_form(*before) : "none", now ? suite::quoted_form(*now) : "none"));
    }
    return;
  }
  if (!now) broken(sut, run, fmt::format("sentinel must name {}; there is none", *after.sentinel));
  if (const auto names = suite::sentinel_names(*now, *after.sentinel); !names) {
    broken(sut, run, fmt::format("sentinel must name {}; {}", *after.sentinel, names.message()));
  }
}

struct RunHook : ModelCommand {
  std::size_t perch = 0;  // the perch whose session the input carries, when there is one
  std::optional<bool> stop_hook_active;
  std::optional<std::string> echo_commune;
  HookInput input;

  explicit RunHook(const Model& m) {
    // Without a sentinel a guard and a first install disagree: no guard then.
    const bool may_guard = m.sentinel.has_value();
    // Guards now and then: most runs get as far as the sentinel.
    const bool guard_stop = may_guard && *rg::element(false, false, false, true);
    const bool guard_echo = may_guard && *rg::element(false, false, false, true);
    stop_hook_active = guard_stop ? std::optional(true) : *rg::element(std::optional<bool>(), std::optional<bool>(false));
    echo_commune = guard_echo ? std::optional<std::string>("1") : *gen::echo_commune_not_guarding();
    std::optional<std::string> session;
    if (!m.perches.empty()) {
      perch = *rg::inRange<std::size_t>(0, m.perches.size());
      session = m.perches[perch].session;
    } else if (*rg::element(true, false)) {
      session = *gen::session_id();
    }
    input = *gen::hook_input(session, stop_hook_active);
  }

  bool guarded(const Model& m) const {
    return m.perches.empty() || stop_hook_active == true || echo_commune == "1";
  }

  void checkPreconditions(const Model& m) const override {
    // Computed first: RC_PRE takes its expression apart, and || would then not short-circuit.
    // A perch left out by shrinking takes its session with it.
    const bool perch_there = m.perches.empty() || (perch < m.perches.size() && input.session_id == m.perches[perch].session);
    // Versions of one precedence under different texts: neither answer is asserted.
    const bool told_apart = !m.sentinel || *m.sentinel == m.running || precedence(*m.sentinel, m.running) != 0;
    const bool first_install_unguarded = m.sentinel.has_value() || !guarded(m);
    RC_PRE(perch_there);
    RC_PRE(told_apart);
    RC_PRE(first_install_unguarded);
  }

  void apply(Model& m) const override {
    if (guarded(m)) return;
    if (!m.sentinel) {
      m.sentinel = m.running;
    } else if (*m.sentinel != m.running) {
      ++m.rows[m.perches[perch].id];
      m.sentinel = m.running;
    }
  }

  void run(const Model& m, Sut& sut) const override {
    ++sut.step;
    sut.note_sentinel();
    const auto before = suite::read_sentinel(sut.root());
    Home home;
    home.running = m.running;
    home.input = input;
    home.echo_commune = echo_commune;
    auto [judged, outcome] = run_hook_idle(hook_command(home, sut.root()));
    if (outcome) throw ModelBroken{*outcome};
    const Model after = nextState(m);
    expect_rows(after, sut, judged);
    expect_sentinel(after, sut, judged, before, guarded(m) || (m.sentinel && *m.sentinel == m.running));
  }

  void show(std::ostream& os) const override {
    os << "hook-idle, stdin " << suite::quoted_form(input.text) << ", VESK_ECHO_COMMUNE "
       << (echo_commune ? suite::quoted_form(*echo_commune) : "unset");
  }
};

struct Remind : ModelCommand {
  std::string argument;
  bool semantic = true;

  explicit Remind(const Model& m) {
    // A refused argument where a sentinel is: what becomes of it is not asserted.
    semantic = m.sentinel.has_value() || *rg::element(true, false);
    argument = semantic ? *pool_or_fresh(m) : *gen::near_miss_version();
  }

  void checkPreconditions(const Model& m) const override {
    const bool refused_only_without_sentinel = semantic || !m.sentinel.has_value();
    RC_PRE(refused_only_without_sentinel);
  }

  void apply(Model& m) const override {
    if (semantic) m.sentinel = argument;
  }

  void run(const Model& m, Sut& sut) const override {
    ++sut.step;
    sut.note_sentinel();
    auto [judged, outcome] = run_judged(suite::version_remind_command(sut.root(), argument));
    if (outcome) throw ModelBroken{*outcome};
    const auto& status = judged.run.output.status;
    if (semantic) {
      if (!status.success()) broken(sut, judged, "exit non-zero: " + status.describe());
      const auto now = suite::read_sentinel(sut.root());
      if (!now || !is_compact_json(*now)) {
        broken(sut, judged, "sentinel must be written compactly; got: " + (now ? suite::quoted_form(*now) : "none"));
      }
      expect_sentinel(nextState(m), sut, judged, std::nullopt, false);
    } else {
      if (status.code_or_minus_one() != 1) broken(sut, judged, "non-semver arg must exit 1; got " + status.describe());
      if (!suite::contains(suite::ascii_lower(judged.stderr_text), "semver")) {
        broken(sut, judged, "stderr must mention `semver`; got: " + suite::shown(judged.stderr_text));
      }
      if (suite::read_sentinel(sut.root())) broken(sut, judged, "sentinel must not be written on validation failure");
    }
    expect_rows(nextState(m), sut, judged);
  }

  void show(std::ostream& os) const override { os << "version-remind " << suite::quoted_form(argument); }
};

struct SetRunning : ModelCommand {
  std::string version;
  explicit SetRunning(const Model& m) : version(*pool_or_fresh(m)) {}
  void apply(Model& m) const override { m.running = version; }
  void show(std::ostream& os) const override { os << "now running " << version; }
};

struct RegisterPerch : ModelCommand {
  ModelPerch perch;
  explicit RegisterPerch(const Model& m) {
    perch.id = fmt::format("p{}", m.perches.size());
    perch.session = *gen::session_id() + fmt::format("#{}", m.perches.size());
  }
  void checkPreconditions(const Model& m) const override {
    const bool next_id = perch.id == fmt::format("p{}", m.perches.size());
    const bool room = m.perches.size() < 6;
    RC_PRE(next_id);
    RC_PRE(room);
  }
  void apply(Model& m) const override {
    m.perches.push_back(perch);
    m.rows[perch.id] = 0;
  }
  void run(const Model&, Sut& sut) const override {
    suite::register_perch_record(sut.root(), {perch.id, perch.session, "listen"});
  }
  void show(std::ostream& os) const override {
    os << "register perch " << perch.id << " with session " << suite::quoted_form(perch.session);
  }
};

struct RewriteChangelog : ModelCommand {
  std::vector<ChangelogEntry> entries;
  explicit RewriteChangelog(const Model& m) : entries(*gen::changelog(m.sentinel, m.running)) {}
  void run(const Model&, Sut& sut) const override {
    suite::write_file_exact(suite::changelog_path(sut.root()), changelog_text(entries));
  }
  void show(std::ostream& os) const override {
    os << "rewrite the changelog with headings:";
    for (const ChangelogEntry& entry : entries) os << " [" << entry.version << "]";
  }
};

rc::Gen<Start> start() {
  return rg::exec([] {
    Start s;
    for (int i = *rg::inRange(2, 5); i > 0; --i) {
      const std::string v = *gen::version();
      const bool clashes = std::any_of(s.pool.begin(), s.pool.end(), [&](const std::string& p) { return precedence(p, v) == 0; });
      if (!clashes) s.pool.push_back(v);
    }
    s.running = *rg::elementOf(s.pool);
    if (*rg::element(true, false)) s.sentinel = *gen::valid_sentinel(*rg::elementOf(s.pool));
    return s;
  });
}

using Commands = rc::state::Commands<ModelCommand>;

Outcome replay(const Start& s, const Commands& commands) {
  Sut sut(s);
  try {
    rc::state::runAll(commands, model_of(s), sut);
  } catch (const ModelBroken& broken_model) {
    return broken_model.violation;
  }
  return std::nullopt;
}

}  // namespace

RC_GTEST_PROP(version_changelog_properties, model_of_sentinel_and_rows, ()) {
  const Start s = *start();
  const auto commands = *rg::resize(9, rc::state::gen::commands(model_of(s), [](const Model& m) {
    // Without a sentinel and a perch every hook run is guarded: no hook run then.
    if (!m.sentinel && m.perches.empty()) {
      return rc::state::gen::execOneOfWithArgs<Remind, SetRunning, RegisterPerch, RewriteChangelog>()(m);
    }
    return rc::state::gen::execOneOfWithArgs<RunHook, RunHook, RunHook, Remind, SetRunning, RegisterPerch, RewriteChangelog>()(m);
  }));
  hold([s, commands] { return replay(s, commands); });
}

}  // namespace properties
