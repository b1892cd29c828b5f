/*
 * Draws random cases for the property tests and works out the step count expected of a home.
 * Inside rg::exec each starred generator yields a value at once, so later draws can build on
 * earlier ones: versions come before the sentinel that names them. A session meant to match is
 * drawn once and given to both the perches and the hook input.
 */
#include "cases.hpp"

#include <algorithm>

#include "generators.hpp"
#include "semver.hpp"
#include "suite/text.hpp"

namespace properties {
namespace {

namespace rg = rc::gen;

std::optional<bool> absent_or_false() { return *rg::element(std::optional<bool>(), std::optional<bool>(false)); }

// Index of the first entry with this version, counted from the front. defined_step_count subtracts
// two such indices, which works because newer releases stand nearer the front.
std::optional<std::size_t> listed_at(const Home& home, const std::string& version) {
  const auto found = std::find_if(home.changelog.begin(), home.changelog.end(),
                                  [&](const ChangelogEntry& entry) { return entry.version == version; });
  if (found == home.changelog.end()) return std::nullopt;
  return static_cast<std::size_t>(found - home.changelog.begin());
}

// The matching perch and an input carrying its session, without a guard.
void registered_and_unguarded(Home& home) {
  // Two separate draws could give different sessions, and then no perch would match the input.
  const std::string session = *gen::session_id();
  home.perches = *gen::perches_with(session);
  home.input = *gen::hook_input(session, absent_or_false());
  home.echo_commune = *gen::echo_commune_not_guarding();
}

}  // namespace

rc::Gen<Home> change_home() {
  return rg::exec([] {
    Home home;
    std::string old;
    if (*rg::element(false, true)) {
      // Both listed in one release line, some releases apart, either way.
      home.changelog = *gen::release_line();
      // Often the whole line apart, so that the count grows.
      const std::size_t last = home.changelog.size() - 1;
      // inRange leaves out its upper bound, hence last + 1. With five entries last is 4: half the
      // draws take 4 outright, the rest pick from 1 to 4. The line needs two entries or more, as
      // an index of 0 would make both versions the same.
      const auto apart = *rg::oneOf(rg::just(last), rg::inRange<std::size_t>(1, last + 1));
      home.running = home.changelog[0].version;
      old = home.changelog[apart].version;
      // About one draw in three turns the change into a downgrade, for which defined_step_count
      // gives no count.
      if (*rg::element(false, false, true)) std::swap(home.running, old);
    } else {
      home.running = *gen::version();
      // Different text is not enough: 1.0.0+a and 1.0.0+b have equal precedence, so such a pair is
      // drawn again.
      old = *rg::suchThat(gen::version_near(home.running),
                          [running = home.running](const std::string& v) { return precedence(v, running) != 0; });
      home.changelog = *gen::changelog(old, home.running);
    }
    // Must follow the swap, which may still change what `old` holds.
    home.sentinel = *gen::valid_sentinel(old);
    registered_and_unguarded(home);
    return home;
  });
}

rc::Gen<Home> equal_home() {
  return rg::exec([] {
    Home home;
    home.running = *gen::version();
    home.sentinel = *gen::valid_sentinel(home.running);
    home.changelog = *gen::changelog(home.running, home.running);
    const std::string session = *gen::session_id();
    // Perch, session, stop_hook_active and echo commune vary freely here, because equal versions
    // must leave everything alone whether or not a guard holds.
    if (*rg::element(true, false)) home.perches = *gen::perches_with(session);
    const bool with_session = *rg::element(true, false);
    home.input = *gen::hook_input(with_session ? std::optional(session) : std::nullopt,
                                  *rg::element(std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)));
    home.echo_commune = *gen::echo_commune();
    return home;
  });
}

rc::Gen<Home> unusable_sentinel_home() {
  return rg::exec([] {
    Home home;
    home.running = *gen::version();
    home.sentinel = *rg::oneOf(rg::just(Sentinel{}), gen::malformed_sentinel());
    home.changelog = *gen::changelog(std::nullopt, home.running);
    registered_and_unguarded(home);
    return home;
  });
}

rc::Gen<Home> guarded_home() {
  return rg::exec([] {
    Home home;
    home.running = *gen::version();
    // Which guards hold, at least one: no perch, stop_hook_active, the echo commune.
    const int guards = *rg::inRange(1, 8);
    // The draw runs from 1 to 7, so at least one bit is set. 5, for example, means no perch and
    // the echo commune guard, with stop_hook_active absent or false.
    const bool no_perch = guards & 1, stop_hook = guards & 2, echo = guards & 4;
    home.sentinel = *rg::oneOf(gen::valid_sentinel(*gen::version_near(home.running)), rg::just(Sentinel{}),
                               gen::malformed_sentinel());
    // Only a valid sentinel has a version to hand to the changelog.
    const std::optional<std::string> old = home.sentinel.kind == SentinelKind::valid
                                               ? std::optional(home.sentinel.version)
                                               : std::nullopt;
    home.changelog = *gen::changelog(old, home.running);
    const std::string session = *gen::session_id();
    if (!no_perch) home.perches = *gen::perches_with(session);
    // With a perch registered the input must carry its session, or the missing match would act as
    // a guard that `guards` does not record.
    const bool with_session = !no_perch || *rg::element(true, false);
    home.input = *gen::hook_input(with_session ? std::optional(session) : std::nullopt,
                                  stop_hook ? std::optional(true) : absent_or_false());
    home.echo_commune = echo ? std::optional<std::string>("1") : *gen::echo_commune_not_guarding();
    return home;
  });
}

std::optional<int> defined_step_count(const Home& home) {
  const auto at_new = listed_at(home, home.running);
  // Comes before the lookup of the old version, so an unlisted running version gives 1 even when
  // the old one is listed.
  if (!at_new) return 1;
  const auto at_old = listed_at(home, home.sentinel.version);
  // With the running version at index 0 and the old one at 3, the count is 3. Checking precedence
  // first keeps a downgrade from wrapping the unsigned subtraction.
  if (at_old && precedence(home.running, home.sentinel.version) > 0) return static_cast<int>(*at_old - *at_new);
  return std::nullopt;
}

rc::Gen<RemindCase> remind_case() {
  return rg::exec([] {
    RemindCase remind;
    remind.running = *gen::version();
    if (*rg::element(false, true)) remind.before = *gen::valid_sentinel(*gen::version());
    // Records which generator the argument comes from; the check goes by this flag and does not
    // parse the argument again.
    remind.semantic = *rg::element(true, false);
    if (remind.semantic) {
      // Older than both the sentinel's and the running one too.
      remind.argument = *rg::oneOf(gen::version_near(remind.running), gen::version());
    } else {
      remind.argument = *gen::near_miss_version();
    }
    return remind;
  });
}

// RapidCheck finds this overload through the argument's namespace when it prints a failing case,
// so it has to stay in `properties`.
void showValue(const RemindCase& remind, std::ostream& os) {
  os << "\n  running version: " << remind.running << "\n  sentinel: "
     << (remind.before.kind == SentinelKind::absent ? "none"
                                                    : "naming " + remind.before.version + ", bytes " +
                                                          suite::quoted_form(remind.before.bytes))
     << "\n  vesk version-remind " << suite::quoted_form(remind.argument)
     << (remind.semantic ? " (a semantic version)" : " (no semantic version)") << "\n";
}

}  // namespace properties
