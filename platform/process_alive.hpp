#pragma once

#include <cstdint>

namespace platform {

// Whether the process `pid` runs now. A process we may not signal or query
// still counts as running; an id no process has does not.
bool process_alive(std::int64_t pid) noexcept;

// The id of the calling process, as process_alive takes it.
std::int64_t own_process_id() noexcept;

}  // namespace platform
