#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <rapidcheck.h>

#include "home.hpp"

// The generated cases of the properties, each over homes where its own
// situation alone applies.
namespace properties {

// A valid sentinel naming a version of another precedence than the running
// one, either way, the matching perch registered, and no guard.
rc::Gen<Home> change_home();
// A valid sentinel naming exactly the running version; any perches, input and guards.
rc::Gen<Home> equal_home();
// No sentinel or a malformed one, the matching perch registered, and no guard.
rc::Gen<Home> unusable_sentinel_home();
// At least one guard; a valid, malformed or no sentinel.
rc::Gen<Home> guarded_home();

// The step count the notice of `home` must carry where one is defined: the
// entries above the old version up to the new one where both are listed and
// the new one is above, and 1 where the new one is not listed.
std::optional<int> defined_step_count(const Home& home);

// version-remind with one argument.
struct RemindCase {
  std::string running;  // what the block's guard sets
  Sentinel before;      // absent or valid
  std::string argument;
  bool semantic;  // whether the argument is a semantic version
};
rc::Gen<RemindCase> remind_case();
void showValue(const RemindCase& remind, std::ostream& os);

}  // namespace properties
