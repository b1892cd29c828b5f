// A child with known habits for the spawn helper's tests.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood") {  // fill both pipes well past their buffers, then read stdin
    const std::size_t bytes = std::stoul(argv[2]);
    const std::string chunk(bytes, 'o');
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    std::fflush(stdout);
    const std::string err_chunk(bytes, 'e');
    std::fwrite(err_chunk.data(), 1, err_chunk.size(), stderr);
    std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    std::cout << "\nstdin:" << input.size();
    return 0;
  }
  if (mode == "ignore-stdin") {  // exits without reading a byte
    std::cout << "bye";
    return 0;
  }
  if (mode == "echo-stdin") {
    std::cout << std::string{std::istreambuf_iterator<char>(std::cin), {}};
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "env") {
    const char* value = std::getenv(argv[2]);
    std::cout << (value ? std::string("set:") + value : std::string("unset"));
    return 0;
  }
  if (mode == "bytes") {  // raw bytes given in hex pairs
    const std::string hex = argv[2];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) std::putchar(std::stoi(hex.substr(i, 2), nullptr, 16));
    return 0;
  }
  if (mode == "sigpipe-default") {  // reports whether SIGPIPE is at its default
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    std::cout << (current.sa_handler == SIG_DFL ? "default" : "changed");
    return 0;
  }
  if (mode == "cwd") {
    std::cout << std::filesystem::current_path().string();
    return 0;
  }
  if (mode == "kill-self") raise(SIGKILL);
  if (mode == "leave-holder") {  // a grandchild keeps both outputs open for argv[2] seconds
    const pid_t holder = fork();
    if (holder == 0) {
      sleep(static_cast<unsigned>(std::atoi(argv[2])));
      _exit(0);
    }
    std::cout << holder << std::flush;
    std::cerr << "parent done" << std::flush;
    return 3;
  }
  if (mode == "write-then-exit") {  // argv[2] bytes at once, exit without reading stdin
    const std::string chunk(std::stoul(argv[2]), 'w');
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    return 0;
  }
  if (mode == "sleep") {
    sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
  }
  return 64;
}
