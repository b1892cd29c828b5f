/*
 * Finds the running program's path by asking the system, so argv[0] is ignored, and checks whether
 * a path could name a program. Failed system calls come back as errno values in the generic
 * category.
 */
#include "platform/own_executable.hpp"

#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/wide_text.hpp"

namespace platform {

namespace fs = std::filesystem;

std::string_view own_executable_source() noexcept { return "GetModuleFileNameW"; }

void note_argv0(const char* /*argv0*/) {}

fs::path own_executable(std::error_code& ec) {
  ec.clear();
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) {
      ec.assign(errno_from_win32(::GetLastError()), std::generic_category());
      return {};
    }
    // A full buffer may hold a cut path: try again with more room.
    if (size < path.size()) {
      path.resize(size);
      return fs::path(path);
    }
    // Room grows from MAX_PATH, 260 characters, to 520, then 1040, until the returned length is
    // smaller than the buffer.
    path.resize(path.size() * 2);
  }
}

std::error_code executable_problem(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {errno_from_win32(::GetLastError()), std::generic_category()};
  // A folder has attributes too, so it needs its own refusal; EACCES is what executing one gives
  // on POSIX.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {EACCES, std::generic_category()};
  return {};
}

}  // namespace platform
