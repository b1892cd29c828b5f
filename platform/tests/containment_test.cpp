// The Windows job object as the containment of one child: it holds what is
// started in it, counts it, stops it, and ends all of it with ENDED_EXIT_CODE.
#include "platform/containment.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_exit.hpp"
#include "platform/environment.hpp"
#include "platform/path_text.hpp"
#include "platform/pipe.hpp"
#include "platform/spawn.hpp"
#include "probe.hpp"

namespace {

TEST(Containment, CountsWhatRunsInItsJobAndEndsItAll) {
  platform::Containment containment;
  EXPECT_EQ(containment.count(), 0u);
  const auto probe = platform_probe_path();
  const platform::ChildPipe in = platform::make_child_pipe(platform::ChildEnd::reads),
                           out = platform::make_child_pipe(platform::ChildEnd::writes);
  const platform::SpawnedChild child =
      platform::spawn(probe.wstring(), {platform::path_text(probe), "until-input-ends"}, platform::environment_entries(),
                      L"", {in.childs.get(), out.childs.get(), out.childs.get()}, containment.job(), "probe");
  // Our end of its input stays open: it runs until it is ended.
  EXPECT_EQ(containment.count(), 1u);
  containment.end_and_wait();
  EXPECT_EQ(containment.count(), 0u);
  ASSERT_TRUE(platform::wait_for_exit(child.process.get(), std::chrono::seconds(10), "probe"));
  EXPECT_EQ(platform::exit_code(child.process.get(), "probe"), static_cast<std::int32_t>(platform::ENDED_EXIT_CODE));
}

// Stopped, it cannot act on the end of its input; resumed, it does, and ends
// of its own accord.
TEST(Containment, WhatItStopsHoldsStillUntilResumed) {
  platform::Containment containment;
  EXPECT_EQ(containment.stop(), 0u);
  containment.resume();
  const auto probe = platform_probe_path();
  platform::ChildPipe in = platform::make_child_pipe(platform::ChildEnd::reads);
  const platform::ChildPipe out = platform::make_child_pipe(platform::ChildEnd::writes);
  const platform::SpawnedChild child =
      platform::spawn(probe.wstring(), {platform::path_text(probe), "until-input-ends"}, platform::environment_entries(),
                      L"", {in.childs.get(), out.childs.get(), out.childs.get()}, containment.job(), "probe");
  in.childs.reset();
  EXPECT_EQ(containment.stop(), 1u);
  in.ours.reset();
  EXPECT_FALSE(platform::wait_for_exit(child.process.get(), std::chrono::milliseconds(300), "probe"))
      << "a stopped process ran on";
  containment.resume();
  ASSERT_TRUE(platform::wait_for_exit(child.process.get(), std::chrono::seconds(10), "probe"));
  EXPECT_EQ(platform::exit_code(child.process.get(), "probe"), 0);
  EXPECT_EQ(containment.count(), 0u);
}

}  // namespace
