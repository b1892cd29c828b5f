#pragma once

// Windows only: wide-character text at the Win32 boundary, UTF-8 inside.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// The errno value closest to a Win32 error code (GetLastError()).
int errno_from_win32(unsigned long error) noexcept;

// "Access is denied. (Windows error 5)": the system's message and the code.
std::string win32_error_text(unsigned long error);

// The code in a category whose message is win32_error_text; it compares
// equal to the nearest std::errc.
std::error_code win32_error_code(unsigned long error) noexcept;

// An exception whose what() reads "WHAT: <win32_error_text>"; its code
// compares equal to the nearest std::errc.
std::system_error win32_error(unsigned long error, const std::string& what);

}  // namespace platform
