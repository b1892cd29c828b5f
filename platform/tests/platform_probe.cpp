// A child that reports how it was started, for the platform layer's tests:
//   platform_probe                 "cwd=<folder> sigpipe=<default|changed> usr1=<blocked|open> leader=<yes|no>",
//                                  then stdin copied to stdout and "to stderr" on stderr (not on Windows,
//                                  which has no signals or process groups to report)
//   platform_probe own-executable  platform::own_executable() as text, nothing else
//   platform_probe exit <code>     ends at once with that exit code
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/own_executable.hpp"
#include "platform/path_text.hpp"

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
#ifdef _WIN32
  std::cerr << "usage: platform_probe own-executable | exit <code>";
  return 2;
#else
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
