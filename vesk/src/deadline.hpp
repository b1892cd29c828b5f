#pragma once

#include <algorithm>
#include <chrono>

namespace vesk {

// One time limit for a whole run: every wait in it (the hook input, the lock,
// a busy spool) takes from the same budget, so waits cannot add up.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds budget) : at_(std::chrono::steady_clock::now() + budget) {}

  // What is left of the budget, never negative.
  std::chrono::milliseconds left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds::zero());
  }

 private:
  std::chrono::steady_clock::time_point at_;
};

}  // namespace vesk
