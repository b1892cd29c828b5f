// vesk-launcher.exe: run-against.cmd puts it beside the suite as vesk.exe and
// names the user's vesk.exe in VESK_LAUNCHER_TARGET. It starts that program
// where it lies, with the same arguments, environment (that variable removed),
// working folder and standard handles, in the same job, and exits with its
// exit code.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/environment.hpp"
#include "platform/spawn.hpp"
#include "platform/wide_text.hpp"

namespace {

constexpr std::string_view TARGET_VARIABLE = "VESK_LAUNCHER_TARGET";

std::wstring target_program() {
  const auto named = platform::get_variable(std::string(TARGET_VARIABLE));
  if (!named || named->empty()) throw std::runtime_error(std::string(TARGET_VARIABLE) + " names no program");
  return platform::to_wide(*named);
}

// Ours, without the variable that named the program.
std::vector<std::string> environment_for_vesk() {
  std::vector<std::string> entries = platform::environment_entries();
  const std::string target_key = platform::variable_key(TARGET_VARIABLE);
  std::erase_if(entries, [&](const std::string& entry) {
    return platform::variable_key(std::string_view(entry).substr(0, platform::variable_name_end(entry))) == target_key;
  });
  return entries;
}

// Our arguments after our own name, as the system split them.
std::vector<std::string> arguments_after_ours() {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "cannot read our command line");
  std::vector<std::string> rest;
  for (int i = 1; i < count; ++i) rest.push_back(platform::to_utf8(args[i]));
  ::LocalFree(args);
  return rest;
}

HANDLE inheritable(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

}  // namespace

int main() {
  try {
    const std::wstring program = target_program();
    std::vector<std::string> argv{platform::to_utf8(program)};
    for (std::string& arg : arguments_after_ours()) argv.push_back(std::move(arg));
    const platform::ChildStdio stdio{inheritable(STD_INPUT_HANDLE), inheritable(STD_OUTPUT_HANDLE),
                                     inheritable(STD_ERROR_HANDLE)};
    // No job of its own: it stays in ours, where the suite contains and counts it.
    const platform::SpawnedChild child =
        platform::spawn(program, argv, environment_for_vesk(), L"", stdio, nullptr, "vesk");
    DWORD code = 1;
    if (::WaitForSingleObject(child.process.get(), INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(child.process.get(), &code)) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "cannot wait for vesk");
    }
    return static_cast<int>(code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-launcher: %s\n", e.what());
    return 127;
  }
}
