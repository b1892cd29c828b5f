#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

// Where the running program's executable lies.
namespace platform {

// The executable's absolute path, links resolved. On failure sets `ec` and
// returns an empty path.
std::filesystem::path own_executable(std::error_code& ec);

// How own_executable finds it, for messages: "/proc/self/exe",
// "_NSGetExecutablePath", "argv[0]" or "GetModuleFileNameW".
std::string_view own_executable_source() noexcept;

// Where the system does not say, the path follows from argv[0] and the working
// folder and PATH of the start, so a program that asks calls this first thing
// in main. Elsewhere it does nothing.
void note_argv0(const char* argv0);

}  // namespace platform
