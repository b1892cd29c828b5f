// A child that reports how it was started, for the tests of platform::spawn:
//   platform_probe          "cwd=<folder> sigpipe=<default|changed> usr1=<blocked|open> leader=<yes|no>",
//                           then stdin copied to stdout and "to stderr" on stderr
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

int main() {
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
}
