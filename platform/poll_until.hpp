#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

// Waiting for what sends no signal when it happens (a lock let go, a file
// no longer held): look, sleep, look again, up to a deadline. Every such
// wait is one call here, at a pace named once.
namespace platform {

// How long to sleep between looks: `first`, then twice as long each time,
// never longer than `most`.
struct PollInterval {
  std::chrono::milliseconds first;
  std::chrono::milliseconds most;
};

// The same pause between every two looks.
constexpr PollInterval every(std::chrono::milliseconds pause) noexcept { return {pause, pause}; }

// For a hand-over that is usually quick: the first looks come soon, and a
// long wait still costs a look only every 50 ms.
inline constexpr PollInterval quick_then_every_50ms{std::chrono::milliseconds(1), std::chrono::milliseconds(50)};

// Calls `check` until it returns true: at least once, and not again once
// `deadline` has passed; no sleep reaches past the deadline. True when
// `check` did.
template <class Check>
bool poll_until(std::chrono::steady_clock::time_point deadline, PollInterval interval, Check&& check) {
  bool last = false;
  for (auto pause = interval.first;; pause = std::min(pause * 2, interval.most)) {
    if (check()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (last || now >= deadline) return false;
    // A sleep up to the deadline is followed by the last look: a sleep may
    // end a little before the clock says the deadline has come (MinGW's
    // under Wine), and looks without a sleep would then spin.
    const std::chrono::steady_clock::duration left = deadline - now;
    last = left <= pause;
    std::this_thread::sleep_for(last ? left : pause);
  }
}

}  // namespace platform
