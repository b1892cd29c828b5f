/*
 * Makes the prctl request on the first call only; later calls return the remembered answer.
 */
#include "platform/orphans.hpp"

#include "platform/config.hpp"

#if VESK_HAVE_CHILD_SUBREAPER
#include <sys/prctl.h>
#endif

namespace platform {

bool adopt_orphans() noexcept {
#if VESK_HAVE_CHILD_SUBREAPER
  static const bool adopted = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  return adopted;
#else
  return false;
#endif
}

}  // namespace platform
