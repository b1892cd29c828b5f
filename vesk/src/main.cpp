// Command-line wiring only: subcommands to functions, results to exit codes.
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "environment.hpp"
#include "hook_idle.hpp"
#include "version_remind.hpp"

int main(int argc, char** argv) {
  CLI::App app{"vesk: the plugin's command-line program"};
  app.require_subcommand(1);

  auto* hook_idle = app.add_subcommand("hook-idle", "Stop hook: announce a version change once");
  // A hook must never fail the host, not even over arguments it does not know.
  hook_idle->allow_extras();

  std::string remind_version;
  auto* remind = app.add_subcommand(
      "version-remind", "Write VERSION back as last seen, so the change from it is announced again");
  remind->add_option("version", remind_version, "semantic version, e.g. 1.10.9")->required();

  CLI11_PARSE(app, argc, argv);

  if (*remind) return vesk::version_remind(vesk::home_dir(), remind_version, std::cerr);
  if (*hook_idle) return vesk::hook_idle(std::cin, std::cerr);
  return 0;
}
