#pragma once

#include <array>
#include <cstdint>

// Root reads and writes through any file mode. Tests of unreadable or
// read-only files need it to heed them, as everyone else does.
namespace platform {

// While this lives, the calling thread does without that power. active() is
// true when file modes bind the thread: it is not root, or the power could be
// dropped (Linux capabilities); elsewhere root keeps it and active() is false.
class WithoutFileModeOverride {
 public:
  WithoutFileModeOverride() noexcept;
  ~WithoutFileModeOverride();
  WithoutFileModeOverride(const WithoutFileModeOverride&) = delete;
  WithoutFileModeOverride& operator=(const WithoutFileModeOverride&) = delete;
  bool active() const noexcept { return active_; }

 private:
  [[maybe_unused]] std::array<std::uint32_t, 6> saved_{};  // the thread's capability sets before
  [[maybe_unused]] bool dropped_ = false;
  bool active_ = false;
};

// Takes that power from every program this process execs from now on. Returns
// true when they will heed file modes: we are not root, or it was taken.
bool drop_file_mode_override_at_exec() noexcept;

}  // namespace platform
