#pragma once

#include <string>

namespace platform {

// The name of a signal as the C headers spell it ("SIGKILL"); empty for a
// number without a standard name.
std::string signal_name(int signal);

}  // namespace platform
