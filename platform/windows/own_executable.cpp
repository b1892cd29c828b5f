#include "platform/own_executable.hpp"

#include <windows.h>

#include <string>

#include "platform/wide_text.hpp"

namespace platform {

std::filesystem::path own_executable(std::error_code& ec) {
  ec.clear();
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) {
      ec.assign(errno_from_win32(::GetLastError()), std::generic_category());
      return {};
    }
    // A full buffer may mean a cut path: ask again with more room.
    if (size < path.size()) {
      path.resize(size);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string_view own_executable_source() noexcept { return "GetModuleFileNameW"; }

// Windows always says where the executable lies.
void note_argv0(const char*) {}

}  // namespace platform
