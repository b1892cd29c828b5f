/*
 * Move-only holder of a Win32 handle. Win32 calls report failure as either null or
 * INVALID_HANDLE_VALUE; the constructor and reset both turn the second into null, so null is the
 * one empty state to test for. Moving from an owner or calling release leaves null behind, which
 * keeps two owners from closing one handle.
 */
#pragma once

// Windows only: one owner for a kernel handle, closed on destruction, never twice.

#include <windows.h>

#include <utility>

namespace platform {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  [[nodiscard]] HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) noexcept {
    if (handle == INVALID_HANDLE_VALUE) handle = nullptr;
    // Resetting to the handle already held must not close it, or the owner would keep a dead one.
    if (handle_ != nullptr && handle_ != handle) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace platform
