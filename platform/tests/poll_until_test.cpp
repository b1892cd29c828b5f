// A wait for what sends no signal: it looks at once, stops looking at the
// deadline, and sleeps longer between looks as the wait grows.
#include <chrono>

#include <gtest/gtest.h>

#include "platform/poll_until.hpp"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(PollUntil, LooksOnceEvenPastTheDeadlineAndStopsAtTheFirstYes) {
  int looks = 0;
  EXPECT_TRUE(platform::poll_until(Clock::now() - milliseconds(1), platform::every(milliseconds(1)), [&] {
    ++looks;
    return true;
  }));
  EXPECT_EQ(looks, 1);
  looks = 0;
  EXPECT_FALSE(platform::poll_until(Clock::now() - milliseconds(1), platform::every(milliseconds(1)), [&] {
    ++looks;
    return false;
  }));
  EXPECT_EQ(looks, 1);
  looks = 0;
  EXPECT_TRUE(platform::poll_until(Clock::now() + std::chrono::seconds(30), platform::every(milliseconds(1)),
                                   [&] { return ++looks == 3; }));
  EXPECT_EQ(looks, 3);
}

// 300 ms looked at every millisecond would be some 300 looks; doubling from
// 1 ms to at most 50 ms they are 1, 2, 4, ... 32, then every 50: about 12.
TEST(PollUntil, GivesUpAtTheDeadlineWithPausesThatGrowToTheirBound) {
  int looks = 0;
  const auto started = Clock::now();
  EXPECT_FALSE(platform::poll_until(started + milliseconds(300), platform::quick_then_every_50ms, [&] {
    ++looks;
    return false;
  }));
  const auto took = Clock::now() - started;
  // A sleep may end a hair before the clock reaches its end (under Wine).
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(2300));
  EXPECT_GE(looks, 3);
  EXPECT_LE(looks, 20);
}

}  // namespace
