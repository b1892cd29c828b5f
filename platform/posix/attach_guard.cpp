/*
 * Turns attaching to this process by its unprivileged peers off and on through the kernel's
 * dumpable flag or ptrace, whichever the build has, and reports false where it has neither.
 */
#include "platform/attach_guard.hpp"

#include <sys/types.h>
#include <unistd.h>

#include "platform/config.hpp"

#if VESK_HAVE_PR_SET_DUMPABLE
#include <sys/prctl.h>
#endif
#if VESK_HAVE_LINUX_CAPABILITIES
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#if VESK_HAVE_PT_DENY_ATTACH
#include <sys/ptrace.h>
#endif

namespace platform {

bool deny_inspection() noexcept {
#if VESK_HAVE_PR_SET_DUMPABLE
  // The flag lasts only until the next exec, which sets it afresh.
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
#elif VESK_HAVE_PT_DENY_ATTACH
  return ::ptrace(PT_DENY_ATTACH, 0, nullptr, 0) == 0;
#else
  return false;
#endif
}

bool allow_inspection() noexcept {
#if VESK_HAVE_PR_SET_DUMPABLE
  return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
#else
  return false;  // PT_DENY_ATTACH holds for the process's life
#endif
}

bool inspection_denied() noexcept {
#if VESK_HAVE_PR_SET_DUMPABLE
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
#else
  return false;
#endif
}

bool drop_inspection_override() noexcept {
  if (::geteuid() != 0) return true;
#if VESK_HAVE_LINUX_CAPABILITIES
  // Pid 0 is the calling thread alone; threads it starts later inherit the reduced sets.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits 64 capability bits over two structs: CAP_SYS_PTRACE, 19, is bit 19 of
  // sets[0].
  __user_cap_data_struct sets[2] = {};
  if (::syscall(SYS_capget, &header, sets) != 0) return false;
  sets[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
  // Left permitted, it could be raised again.
  sets[CAP_TO_INDEX(CAP_SYS_PTRACE)].permitted &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
  return ::syscall(SYS_capset, &header, sets) == 0;
#else
  return false;
#endif
}

}  // namespace platform
