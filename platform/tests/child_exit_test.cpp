// A child's exit on Windows, read through its process handle, and the pipes
// to its standard handles: what testkit waits on and reads.
#include "platform/child_exit.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containment.hpp"
#include "platform/environment.hpp"
#include "platform/path_text.hpp"
#include "platform/pipe.hpp"
#include "platform/spawn.hpp"
#include "probe.hpp"

namespace {

using namespace std::chrono_literals;

struct Probe {
  platform::ChildPipe in = platform::make_child_pipe(platform::ChildEnd::reads);
  platform::ChildPipe out = platform::make_child_pipe(platform::ChildEnd::writes);
  platform::SpawnedChild child;

  explicit Probe(std::vector<std::string> args) {
    const auto probe = platform_probe_path();
    args.insert(args.begin(), platform::path_text(probe));
    child = platform::spawn(probe.wstring(), args, platform::environment_entries(), L"",
                            {in.childs.get(), out.childs.get(), out.childs.get()}, nullptr, "probe");
    // Only the child holds its ends now: its exit ends our reads.
    in.childs.reset();
    out.childs.reset();
  }
  HANDLE process() const { return child.process.get(); }
};

std::string read_to_end(HANDLE pipe) {
  std::string all;
  char buffer[256];
  for (platform::PipeRead got; (got = platform::read_pipe(pipe, buffer, sizeof buffer)).bytes != 0;) {
    all.append(buffer, got.bytes);
  }
  return all;
}

TEST(ChildExit, ARunningChildHasNoExitCodeUntilItEnds) {
  Probe probe({"until-input-ends"});
  EXPECT_FALSE(platform::wait_for_exit(probe.process(), 50ms, "probe"));
  EXPECT_EQ(platform::exit_code(probe.process(), "probe"), std::nullopt);
  EXPECT_TRUE(platform::write_pipe(probe.in.ours.get(), "some input"));
  probe.in.ours.reset();
  ASSERT_TRUE(platform::wait_for_exit(probe.process(), std::nullopt, "probe"));
  EXPECT_EQ(platform::exit_code(probe.process(), "probe"), 0);
}

TEST(ChildExit, AnEndedChildShowsTheEndedExitCode) {
  Probe probe({"until-input-ends"});
  platform::end_process(probe.process());
  ASSERT_TRUE(platform::wait_for_exit(probe.process(), 10s, "probe"));
  EXPECT_EQ(platform::exit_code(probe.process(), "probe"), static_cast<std::int32_t>(platform::ENDED_EXIT_CODE));
}

class ExitCodeTest : public testing::TestWithParam<std::int32_t> {};

// An NTSTATUS such as an access violation's 0xC0000005 reads negative.
TEST_P(ExitCodeTest, IsReadAsThe32BitsTheChildEndedWith) {
  Probe probe({"exit", std::to_string(GetParam())});
  ASSERT_TRUE(platform::wait_for_exit(probe.process(), 10s, "probe"));
  EXPECT_EQ(platform::exit_code(probe.process(), "probe"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ExitCodeTest, testing::Values(0, 3, static_cast<std::int32_t>(0xC0000005)));

TEST(ChildPipe, ReadsWhatTheChildWroteThenItsEnd) {
  Probe probe({"own-executable"});
  const std::string written = read_to_end(probe.out.ours.get());
  EXPECT_EQ(written, platform::path_text(platform_probe_path()));
  // Past the end, the end again: nothing failed.
  char byte = 0;
  const platform::PipeRead again = platform::read_pipe(probe.out.ours.get(), &byte, 1);
  EXPECT_EQ(again.bytes, 0u);
  EXPECT_FALSE(again.failed);
}

TEST(ChildPipe, AWriteStopsOnceNobodyReads) {
  Probe probe({"exit", "0"});
  ASSERT_TRUE(platform::wait_for_exit(probe.process(), 10s, "probe"));
  EXPECT_FALSE(platform::write_pipe(probe.in.ours.get(), std::string(1 << 20, 'x')));
}

// A reader whose pipe something else still holds open is cut short, with
// the end of the stream rather than a failure.
TEST(ChildPipe, ABlockedReadIsCutShortByCancel) {
  Probe probe({"until-input-ends"});
  platform::UniqueHandle reader_thread;
  std::atomic<bool> have_thread = false, done = false;
  platform::PipeRead got{1, true};
  std::thread reader([&] {
    reader_thread = platform::current_thread();
    have_thread = true;
    char byte = 0;
    got = platform::read_pipe(probe.out.ours.get(), &byte, 1);
    done = true;
  });
  while (!have_thread) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(reader_thread);
  // A cancel sent before the read began is missed: sent until it lands.
  for (int tries = 0; !done && tries < 1000; ++tries) {
    platform::cancel_blocked_read(reader_thread.get());
    std::this_thread::sleep_for(5ms);
  }
  const bool cut_short = done;
  platform::end_process(probe.process());
  reader.join();
  ASSERT_TRUE(cut_short) << "the read went on past every cancel";
  EXPECT_EQ(got.bytes, 0u);
  EXPECT_FALSE(got.failed);
}

}  // namespace
