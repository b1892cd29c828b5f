#pragma once

#include <ostream>
#include <string_view>

#include "perch.hpp"

namespace vesk {

// Left in the psyche perch's directory: the live perch has asked it for more.
inline constexpr std::string_view more_done_marker = ".more-done";

// At an idle stop a live perch asks its psyche partner, the perch
// "<id>-psyche" beside it, for more, which the partner picks up from the
// marker. Without a partner nothing happens; a partner or marker that is a
// link or of the wrong kind, or a marker that cannot be made, is noted on
// `err` and left alone.
void run_echo_commune(const Perch& live, std::ostream& err);

}  // namespace vesk
