#pragma once

#include <ostream>
#include <string_view>

namespace vesk {

// The host shows a hook's stderr as is, so each problem is one line that
// names the hook it came from.
void hook_note(std::ostream& err, std::string_view message);

}  // namespace vesk
