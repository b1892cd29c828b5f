// Command-line wiring only: subcommands to functions, results to exit codes.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "hook_idle.hpp"
#include "process_start.hpp"
#include "settings.hpp"
#include "version_remind.hpp"

namespace {

constexpr int standard_input = 0;

}  // namespace

int main(int raw_argc, char** raw_argv) {
  vesk::Arguments arguments = vesk::start_process(raw_argc, raw_argv);
  const int argc = arguments.argc();
  char** argv = arguments.argv();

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
