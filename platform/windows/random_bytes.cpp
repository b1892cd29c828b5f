/*
 * Fills a buffer from the system's preferred random generator, giving up with errno set to EIO at
 * the first failure; size 0 succeeds at once.
 */
#include "platform/random_bytes.hpp"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cerrno>

namespace platform {

bool random_bytes(void* buffer, std::size_t size) noexcept {
  auto* next = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // ULONG has 32 bits, so a larger size_t must be split before the cast.
    const ULONG chunk = size > 0x10000000 ? 0x10000000UL : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, next, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      errno = EIO;
      return false;
    }
    next += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace platform
