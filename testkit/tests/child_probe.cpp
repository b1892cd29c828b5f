// A child with known habits for the spawn helper's tests. The modes that
// need POSIX (fork, signals, process groups) have Windows forms where
// Windows has the thing tested, and are absent where it has not.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_table.hpp"
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
namespace {

std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

std::vector<std::string> utf8_arguments() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

// Starts this probe again with `arguments`, quoted as the caller needs;
// with `share_output` it inherits our stdout and stderr and so holds them
// open. Returns its id, or 0 when it cannot start.
DWORD start_self(const std::string& arguments, bool share_output) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + std::wstring(arguments.begin(), arguments.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (share_output) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, share_output ? TRUE : FALSE,
                      share_output ? 0 : DETACHED_PROCESS, nullptr, nullptr, &startup, &started)) {
    return 0;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return started.dwProcessId;
}

DWORD start_sleeper(const char* seconds, bool share_output) {
  return start_self(std::string("sleep ") + seconds, share_output);
}

}  // namespace
#else
namespace {

int term_notes = -1;  // where a term-counter notes each SIGTERM

void detach_output() {
  const int null = open("/dev/null", O_RDWR);
  for (int fd : {0, 1, 2}) dup2(null, fd);
}

// A grandchild that called setsid and whose parent has exited: not in our
// group, not our child. It reports its pid on `report`, then sleeps; with
// `ignore_term` SIGTERM does not end it, and with `child` it starts one more
// process that sleeps too.
void leave_daemon(int report, bool ignore_term, bool child) {
  const pid_t first = fork();
  if (first == 0) {
    setsid();
    if (fork() == 0) {
      detach_output();
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      if (child && fork() == 0) {
        dprintf(report, "%s\n", platform::process_name(getpid()).c_str());
        close(report);
        sleep(60);
        _exit(0);
      }
      dprintf(report, "%s\n", platform::process_name(getpid()).c_str());
      close(report);
      sleep(60);
      _exit(0);
    }
    _exit(0);
  }
  waitpid(first, nullptr, 0);
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Binary streams: what is written is what the parent reads.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
#endif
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
  if (mode == "args") {  // every argument after the mode, in UTF-8, each ended by a NUL
#ifdef _WIN32
    const std::vector<std::string> arguments = utf8_arguments();
#else
    const std::vector<std::string> arguments(argv, argv + argc);
#endif
    for (std::size_t i = 2; i < arguments.size(); ++i) std::cout << arguments[i] << '\0';
    return 0;
  }
#ifdef _WIN32
  if (mode == "exit") {  // any 32-bit code, "0xC0000005" too
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 0)));
  }
  if (mode == "hand-output") {  // copies our stdout and stderr into process argv[2], which then holds them
    const HANDLE holder = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    for (const DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE copy = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetStdHandle(stream), holder, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    std::cout << "handed" << std::flush;
    return 0;
  }
  if (mode == "crash") {  // a write through a null pointer
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  if (mode == "env") {
    std::wstring name(argv[2], argv[2] + std::strlen(argv[2]));
    std::wstring value(32767, L'\0');
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    const bool set = size > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    value.resize(size);
    std::cout << (set ? "set:" + to_utf8(value) : std::string("unset"));
    return 0;
  }
  if (mode == "leave-holder") {  // a grandchild keeps both outputs open for argv[2] seconds
    std::cout << start_sleeper(argv[2], true) << std::flush;
    std::cerr << "parent done" << std::flush;
    return 3;
  }
  if (mode == "leave") {  // argv[2] as on POSIX; each leftover a detached sleeper, pids on stdout
    const int count = std::string(argv[2]) == "daemon-tree" ? 2 : 1;
    for (int i = 0; i < count; ++i) std::cout << start_sleeper("60", false) << "\n";
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "hop") {  // a new process every hop, each appending its pid to argv[2] and starting the next; Windows' form of the POSIX hopper
    if (start_self(std::string("hop-on \"") + argv[2] + "\" 2000", false) == 0) return 1;
    // Exits once the hopping is under way, so that the sweep meets it.
    for (int waits = 0; waits < 500; ++waits) {
      std::ifstream log(argv[2]);
      const std::string hops{std::istreambuf_iterator<char>(log), {}};
      if (std::count(hops.begin(), hops.end(), '\n') >= 3) break;
      Sleep(10);
    }
    return 0;
  }
  if (mode == "hop-on") {  // argv[3] hops left, so that a hopper the sweep failed to end runs out
    {
      std::ofstream log(argv[2], std::ios::app);
      log << GetCurrentProcessId() << '\n';
    }
    Sleep(1);
    const int left = std::atoi(argv[3]);
    if (left > 0) start_self(std::string("hop-on \"") + argv[2] + "\" " + std::to_string(left - 1), false);
    return 0;
  }
#else
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "env") {
    const char* value = std::getenv(argv[2]);
    std::cout << (value ? std::string("set:") + value : std::string("unset"));
    return 0;
  }
#endif
  if (mode == "write-then-exit") {  // argv[2] bytes at once, exit without reading stdin
    const std::string chunk(std::stoul(argv[2]), 'w');
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    return 0;
  }
  if (mode == "endless") {  // writes to argv[2] ("stdout" or "stderr") until ended
    std::FILE* stream = std::string(argv[2]) == "stderr" ? stderr : stdout;
    const std::string chunk(65536, 'z');
    while (std::fwrite(chunk.data(), 1, chunk.size(), stream) == chunk.size()) {
    }
    return 1;
  }
  if (mode == "bytes") {  // raw bytes given in hex pairs
    const std::string hex = argv[2];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) std::putchar(std::stoi(hex.substr(i, 2), nullptr, 16));
    return 0;
  }
#ifndef _WIN32
  if (mode == "sigpipe-default") {  // reports whether SIGPIPE is at its default
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    std::cout << (current.sa_handler == SIG_DFL ? "default" : "changed");
    return 0;
  }
#endif
  if (mode == "cwd") {
    std::cout << std::filesystem::current_path().string();
    return 0;
  }
#ifndef _WIN32
  if (mode == "kill-self") raise(SIGKILL);
  if (mode == "leave-holder") {  // a grandchild keeps both outputs open for argv[2] seconds
    const pid_t holder = fork();
    if (holder == 0) {
      sleep(static_cast<unsigned>(std::atoi(argv[2])));
      _exit(0);
    }
    std::cout << platform::process_name(holder) << std::flush;
    std::cerr << "parent done" << std::flush;
    return 3;
  }
  if (mode == "group") {  // "<our pid> <our process group>"
    std::cout << getpid() << " " << getpgrp();
    return 0;
  }
  if (mode == "term-counter") {  // a leftover that notes each SIGTERM in argv[2] and outlasts it; pid on stdout
    int ready[2];
    if (pipe(ready) != 0) return 70;
    const pid_t counter = fork();
    if (counter == 0) {
      term_notes = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      signal(SIGTERM, [](int) { (void)!write(term_notes, "T\n", 2); });
      detach_output();
      (void)!write(ready[1], "r", 1);
      for (int i = 0; i < 600; ++i) usleep(100'000);
      _exit(0);
    }
    close(ready[1]);
    char byte;
    (void)!read(ready[0], &byte, 1);
    std::cout << platform::process_name(counter) << std::flush;
    return 0;
  }
  if (mode == "signal-parent") {  // SIGUSR2 to the reader, waiting by then, and a quiet exit
    usleep(200'000);
    kill(getppid(), SIGUSR2);
    usleep(200'000);
    return 0;
  }
  if (mode == "signal-group") {  // what `kill -TERM 0` in a shell does
    kill(0, SIGTERM);
    sleep(5);
    return 0;
  }
  if (mode == "leave") {  // argv[2]: daemon, stubborn-daemon, daemon-tree or in-group; pids on stdout
    const std::string what = argv[2];
    int report[2];
    if (pipe(report) != 0) return 70;
    if (what == "in-group") {
      if (fork() == 0) {
        detach_output();
        dprintf(report[1], "%s\n", platform::process_name(getpid()).c_str());
        sleep(60);
        _exit(0);
      }
    } else {
      leave_daemon(report[1], what == "stubborn-daemon", what == "daemon-tree");
    }
    close(report[1]);
    std::string pids;
    char buffer[256];
    const std::size_t expected = what == "daemon-tree" ? 2 : 1;
    std::size_t lines = 0;
    while (lines < expected) {
      const ssize_t n = read(report[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pids.append(buffer, static_cast<std::size_t>(n));
      lines = static_cast<std::size_t>(std::count(pids.begin(), pids.end(), '\n'));
    }
    std::cout << pids << std::flush;
    return 0;
  }
  if (mode == "hop") {  // a grandchild forks, lets its parent exit and calls setsid every argv[3] µs (1000), for a minute; each pid appended to argv[2]
    const useconds_t pause = argc > 3 ? static_cast<useconds_t>(std::atoi(argv[3])) : 1000;
    if (fork() == 0) {
      detach_output();
      // Bounded, so that a hopper the sweep failed to end does not outlive the test machine's patience.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (std::chrono::steady_clock::now() < give_up) {
        const int log = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        dprintf(log, "%s\n", platform::process_name(getpid()).c_str());
        close(log);
        if (fork() != 0) _exit(0);
        setsid();
        usleep(pause);
      }
      _exit(0);
    }
    // Exits once the hopping is under way, so that the sweep meets it.
    for (int waits = 0; waits < 500; ++waits) {
      std::ifstream log(argv[2]);
      const std::string hops{std::istreambuf_iterator<char>(log), {}};
      if (std::count(hops.begin(), hops.end(), '\n') >= 3) break;
      usleep(10'000);
    }
    return 0;
  }
  if (mode == "sleep") {
    sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
  }
#endif
  return 64;
}
