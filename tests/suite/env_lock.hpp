#pragma once

#include <mutex>

namespace suite {

// Blocks change our own environment, which every child inherits, so only one
// block runs at a time. std::mutex has no poisoning: a failed holder's
// release (by unwinding) leaves it as usable as any other.
[[nodiscard]] std::unique_lock<std::mutex> acquire_env_lock();
// The lock when it is free now; an empty holding otherwise.
[[nodiscard]] std::unique_lock<std::mutex> try_acquire_env_lock();

}  // namespace suite
