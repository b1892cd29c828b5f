// The Windows job object as the containment of one child: it holds what is
// started in it, counts it, and ends all of it with ENDED_EXIT_CODE.
#include "platform/containment.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_handle.hpp"
#include "platform/wide_text.hpp"
#include "probe.hpp"

namespace {

using platform::UniqueHandle;

struct Pipe {
  UniqueHandle read_end, write_end;
  Pipe() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, &inheritable, 0)) throw platform::win32_error(::GetLastError(), "CreatePipe");
    read_end.reset(read);
    write_end.reset(write);
  }
};

TEST(Containment, CountsWhatRunsInItsJobAndEndsItAll) {
  platform::Containment containment;
  EXPECT_EQ(containment.count(), 0u);
  const auto probe = platform_probe_path();
  Pipe in, out, err;
  const platform::SpawnedChild child =
      platform::spawn(probe.wstring(), {platform::path_text(probe), "until-input-ends"}, platform::environment_entries(),
                      L"", {in.read_end.get(), out.write_end.get(), err.write_end.get()}, containment.job(), "probe");
  // Our end of its input stays open: it runs until it is ended.
  EXPECT_EQ(containment.count(), 1u);
  containment.end_and_wait();
  EXPECT_EQ(containment.count(), 0u);
  ASSERT_EQ(::WaitForSingleObject(child.process.get(), 10'000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.process.get(), &code));
  EXPECT_EQ(code, platform::ENDED_EXIT_CODE);
}

}  // namespace
