/*
 * Fills a buffer with random bytes from getrandom, arc4random_buf or a device file, as the build
 * selects. The loops carry on after a short read or an interrupting signal; on false the buffer
 * may be partly filled.
 */
#include "platform/random_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/config.hpp"
#include "platform/posix/fallback.hpp"

#if VESK_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace platform {

namespace fallback {

bool random_bytes_from_device(void* buffer, std::size_t size, const char* device) noexcept {
  const int fd = ::open(device, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* next = static_cast<unsigned char*>(buffer);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::read(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // read does not set errno at end of file, so 0 is stored to tell that case from an error.
      const int err = n == 0 ? 0 : errno;
      ::close(fd);
      errno = err;
      return false;
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace fallback

bool random_bytes(void* buffer, std::size_t size) noexcept {
#if VESK_HAVE_GETRANDOM
  auto* next = static_cast<unsigned char*>(buffer);
  std::size_t left = size;
  while (left > 0) {
    // Early in boot the pool may not be ready; that is no reason to wait.
    const ssize_t n = ::getrandom(next, left, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    // A pool that is not ready ends here with EAGAIN; the device is not tried instead.
    if (n < 0) return false;
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
#elif VESK_HAVE_ARC4RANDOM_BUF
  ::arc4random_buf(buffer, size);
  return true;
#else
  return fallback::random_bytes_from_device(buffer, size);
#endif
}

}  // namespace platform
