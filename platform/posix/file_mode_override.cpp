#include "platform/file_mode_override.hpp"

#include <unistd.h>

#include "platform/config.hpp"

#if VESK_HAVE_LINUX_CAPABILITIES
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace platform {

#if VESK_HAVE_LINUX_CAPABILITIES
namespace {

using Sets = __user_cap_data_struct[2];
static_assert(sizeof(Sets) == sizeof(std::array<std::uint32_t, 6>));

__user_cap_header_struct header() { return {_LINUX_CAPABILITY_VERSION_3, 0}; }

bool read_sets(__user_cap_data_struct (&sets)[2]) {
  auto h = header();
  return ::syscall(SYS_capget, &h, sets) == 0;
}

bool write_sets(const __user_cap_data_struct (&sets)[2]) {
  auto h = header();
  return ::syscall(SYS_capset, &h, sets) == 0;
}

// The powers that let root past file modes (writing, reading) and past
// sticky folders and other owners' files.
constexpr int file_mode_powers[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

}  // namespace
#endif

WithoutFileModeOverride::WithoutFileModeOverride() noexcept {
  if (::geteuid() != 0) {
    active_ = true;  // file modes bind us already
    return;
  }
#if VESK_HAVE_LINUX_CAPABILITIES
  Sets saved{};
  if (!read_sets(saved)) return;
  Sets reduced = {saved[0], saved[1]};
  for (int power : file_mode_powers) reduced[CAP_TO_INDEX(power)].effective &= ~CAP_TO_MASK(power);
  dropped_ = active_ = write_sets(reduced);
  saved_ = {saved[0].effective, saved[0].permitted, saved[0].inheritable,
            saved[1].effective, saved[1].permitted, saved[1].inheritable};
#endif
}

WithoutFileModeOverride::~WithoutFileModeOverride() {
#if VESK_HAVE_LINUX_CAPABILITIES
  if (dropped_) {
    const Sets saved = {{saved_[0], saved_[1], saved_[2]}, {saved_[3], saved_[4], saved_[5]}};
    write_sets(saved);
  }
#endif
}

bool drop_file_mode_override_at_exec() noexcept {
  if (::geteuid() != 0) return true;
#if VESK_HAVE_LINUX_CAPABILITIES
  // Out of the bounding set, root's next program does not get them back at exec.
  for (int power : file_mode_powers) {
    if (::prctl(PR_CAPBSET_DROP, power, 0, 0, 0) != 0) return false;
  }
  return true;
#else
  return false;
#endif
}

}  // namespace platform
