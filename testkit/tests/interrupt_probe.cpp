// A program that handles interrupts through testkit while it runs a child
// that sleeps, then receives argv[2] (a signal number) from itself. argv[1] is
// the child to run.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include "platform/process_table.hpp"
#endif

#include <cstdlib>
#include <iostream>
#include <thread>

#include "testkit/child_process.hpp"
#include "testkit/interrupts.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  testkit::handle_interrupts([](int signal) { std::cout << "before dying of " << testkit::signal_name(signal) << "\n"; });
  testkit::ChildProcess child({argv[1], {"sleep", "60"}, {}, std::nullopt, std::nullopt, std::nullopt});
#ifdef _WIN32
  std::cout << "child " << child.pid() << "\n" << std::flush;
#else
  std::cout << "child " << platform::process_name(child.pid()) << "\n" << std::flush;
#endif
#ifdef _WIN32
  // Every signal arrives as Ctrl+C, to all that share our console.
  ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
#else
  ::kill(::getpid(), std::atoi(argv[2]));
#endif
  child.wait();  // ended by the handler, which goes on once it is reaped
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));  // the handler ends us
}
