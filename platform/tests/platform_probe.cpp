// A child that reports how it was started, for the platform layer's tests:
//   platform_probe                 "cwd=<folder> sigpipe=<default|changed> usr1=<blocked|open> leader=<yes|no>",
//                                  then stdin copied to stdout and "to stderr" on stderr (not on Windows,
//                                  which has no signals or process groups to report)
//   platform_probe own-executable  platform::own_executable() as text, nothing else
//   platform_probe descriptors     the descriptors open in it, as "0 1 2" (not on Windows)
//   platform_probe sigchld-chain   waits for a child of its own by the SIGCHLD handler, over a handler of
//                                  its own installed first: "exit seen, earlier handler called" (not on Windows)
//   platform_probe exit <code>     ends at once with that exit code
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#endif

#include <filesystem>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/attach_guard.hpp"
#include "platform/own_executable.hpp"
#include "platform/path_text.hpp"
#ifndef _WIN32
#include "platform/posix/fallback.hpp"

namespace {

std::atomic<bool> earlier_handler_called{false};

void earlier_handler(int) { earlier_handler_called = true; }

int wait_by_sigchld() {
  struct sigaction earlier {};
  earlier.sa_handler = earlier_handler;
  ::sigemptyset(&earlier.sa_mask);
  ::sigaction(SIGCHLD, &earlier, nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const int exit_fd = platform::fallback::open_exit_fd_by_sigchld(child);
  if (exit_fd < 0) {
    std::cerr << "no exit descriptor: " << std::strerror(errno);
    return 1;
  }
  ::kill(child, SIGTERM);
  pollfd watch{exit_fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&watch, 1, 10'000)) < 0 && errno == EINTR) {
  }
  ::waitpid(child, nullptr, 0);
  std::cout << (ready == 1 ? "exit seen" : "exit not seen") << ", earlier handler "
            << (earlier_handler_called ? "called" : "not called") << '\n';
  return 0;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  platform::note_argv0(argv[0]);
  if (argc == 2 && std::string_view(argv[1]) == "own-executable") {
    std::error_code ec;
    const std::filesystem::path self = platform::own_executable(ec);
    if (ec) {
      std::cerr << platform::own_executable_source() << ": " << ec.message();
      return 1;
    }
    std::cout << platform::path_text(self);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "exit") return std::stoi(argv[2]);
  // Runs until its input ends, for a test that ends it first.
  if (argc == 2 && std::string_view(argv[1]) == "until-input-ends") {
    for (char c; std::cin.get(c);) {
    }
    return 0;
  }
#ifdef _WIN32
  std::cerr << "usage: platform_probe own-executable | exit <code> | until-input-ends";
  return 2;
#else
  if (argc == 2 && std::string_view(argv[1]) == "descriptors") {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    std::string open;
    for (int fd = 0; fd < limit; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) open += (open.empty() ? "" : " ") + std::to_string(fd);
    }
    std::cout << open;
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "sigchld-chain") return wait_by_sigchld();
  if (argc == 3 && std::string_view(argv[1]) == "open-own-proc") {
    // Denies or allows inspection as argv[2] says, then a child of the same
    // user and powers (root's power to inspect regardless given up by both)
    // tries to reach our memory and our stdout.
    if (!platform::drop_inspection_override()) return 77;
    const bool denied = std::string_view(argv[2]) == "denied";
    if (!(denied ? platform::deny_inspection() : platform::allow_inspection())) return 78;
    const std::string proc = "/proc/" + std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
      for (const auto& [name, flags] : {std::pair{"mem", O_RDWR}, std::pair{"fd/1", O_WRONLY}}) {
        const int fd = ::open((proc + "/" + name).c_str(), flags | O_CLOEXEC | O_NONBLOCK);
        std::cout << name << (fd >= 0 ? " opened" : " refused") << '\n';
      }
      std::cout << std::flush;
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  sigset_t blocked;
  ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
  std::cout << "cwd=" << std::filesystem::current_path().string()
            << " sigpipe=" << (pipe_action.sa_handler == SIG_DFL ? "default" : "changed")
            << " usr1=" << (::sigismember(&blocked, SIGUSR1) == 1 ? "blocked" : "open")
            << " leader=" << (::getpgrp() == ::getpid() ? "yes" : "no") << '\n'
            << std::string{std::istreambuf_iterator<char>(std::cin), {}};
  std::cerr << "to stderr";
  return 0;
#endif
}
