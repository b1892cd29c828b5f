#pragma once

#include <cstddef>

namespace platform {

// Fills `buffer` with `size` bytes from the system's random source, without
// blocking. Returns false with errno set when it has none to give now.
bool random_bytes(void* buffer, std::size_t size) noexcept;

}  // namespace platform
