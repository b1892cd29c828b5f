// Command-line wiring only: subcommands to functions, results to exit codes.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "settings.hpp"
#include "hook_idle.hpp"
#include "version_remind.hpp"

#ifdef _WIN32
#include "platform/wide_text.hpp"
#endif

namespace {

// Started with a standard stream closed, our first open would take its
// number, and a note meant for stderr would land in that file.
#ifdef _WIN32
void keep_standard_streams_taken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) == -1) ::_open("NUL", _O_RDWR | _O_BINARY);
  }
}
#else
void keep_standard_streams_taken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
  }
}
#endif

#ifdef _WIN32
// Bytes in and out as they are: text mode would write "\r\n" for "\n" and
// take a Ctrl-Z in the hook input for its end.
void use_binary_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) ::_setmode(fd, _O_BINARY);
}

// The arguments in UTF-8, as everything inside vesk is; main's argv holds
// them in the ANSI code page, which loses what that page lacks.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(platform::to_utf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
}
#else
void use_binary_standard_streams() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }
#endif

constexpr int standard_input = 0;

}  // namespace

int main(int raw_argc, char** raw_argv) {
  keep_standard_streams_taken();
  use_binary_standard_streams();
  std::vector<std::string> arguments = utf8_arguments(raw_argc, raw_argv);
  std::vector<char*> argv_pointers;
  for (auto& argument : arguments) argv_pointers.push_back(argument.data());
  argv_pointers.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  char** argv = argv_pointers.data();
  // A reader gone from stderr, or a file size limit, fails that one write
  // instead of ending vesk half way.
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#endif

  // The hook takes no arguments and must never print, not even help; and
  // it runs at every stop, so it skips the parser too. It catches what it
  // throws itself; this is the last resort, and the host still gets its 0.
  if (argc >= 2 && std::string_view(argv[1]) == "hook-idle") {
    try {
      return vesk::hook_idle(standard_input, std::cerr);
    } catch (...) {
      return 0;
    }
  }

  try {
    CLI::App app{"vesk: the plugin's command-line program"};
    app.require_subcommand(1);
    app.add_subcommand("hook-idle", "Stop hook: announce a version change once");

    std::string remind_version;
    auto* remind = app.add_subcommand(
        "version-remind", "Write VERSION back as last seen, so the change from it is announced again");
    remind->add_option("version", remind_version, "semantic version, e.g. 1.10.9")->required();

    CLI11_PARSE(app, argc, argv);

    if (*remind) return vesk::version_remind(vesk::home_dir(), remind_version, std::cerr);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vesk: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "vesk: unexpected failure\n";
  }
  return 1;
}
