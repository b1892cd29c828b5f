#pragma once

#include "cases.hpp"
#include "home.hpp"
#include "judge.hpp"

// What each property checks of one generated case: the case's own block
// (lock, fresh sandbox seeded with it, guard), one run of vesk, and the
// expectations of its situation, the first unmet one returned.
namespace properties {

// A change: one new row in the matching perch, the sentinel naming the
// running version, and for a live perch no .more-done anywhere.
Outcome one_row_per_change(const Home& home);
// A change: the notice names old, new and (where defined) the step count,
// holds the fixed fragments and no placeholder.
Outcome notice_body_names_the_change(const Home& home);
// Equal versions: no row in any perch, the sentinel byte for byte.
Outcome equal_versions_leave_everything(const Home& home);
// No or a malformed sentinel: no row, the sentinel naming the running version.
Outcome unusable_sentinel_is_reset_silently(const Home& home);
// A guard: no row in any perch; a valid sentinel byte for byte.
Outcome guards_leave_everything(const Home& home);
// version-remind: a semantic version written compactly; anything else
// refused with exit 1, "semver" on stderr and no sentinel made.
Outcome version_remind_takes_semantic_versions_only(const RemindCase& remind);

}  // namespace properties
