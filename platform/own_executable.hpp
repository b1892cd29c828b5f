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
// "_NSGetExecutablePath", "GetModuleFileNameW" or "argv[0]".
std::string_view own_executable_source() noexcept;

// Where the system does not say, the path follows from argv[0] and the working
// folder and PATH of the start, so a program that asks calls this first thing
// in main. Elsewhere it does nothing.
void note_argv0(const char* argv0);

// What the system adds to a program's name to make its file's name.
#ifdef _WIN32
inline constexpr std::string_view executable_suffix = ".exe";
#else
inline constexpr std::string_view executable_suffix = "";
#endif

// Why `path` cannot be run, as an errno value in the generic category
// (ENOENT, EACCES, ...); empty when it can.
std::error_code executable_problem(const std::filesystem::path& path);

}  // namespace platform
