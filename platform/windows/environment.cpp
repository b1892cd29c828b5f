#include "platform/environment.hpp"

#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>

#include "platform/wide_text.hpp"

namespace platform {

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    entries.push_back(to_utf8(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

bool valid_variable_name(std::string_view name) noexcept {
  // The leading '=' of "=C:" belongs to the name.
  const std::string_view rest = name.starts_with('=') ? name.substr(1) : name;
  return !rest.empty() && rest.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

std::string variable_key(std::string_view name) {
  const std::wstring wide = to_wide(name);
  if (wide.empty()) return {};
  // Without LCMAP_LINGUISTIC_CASING this is the file system's casing, the
  // table the system compares variable names by.
  const auto upper_case = [&](wchar_t* out, int size) {
    return ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), static_cast<int>(wide.size()), out,
                           size, nullptr, nullptr, 0);
  };
  std::wstring upper(static_cast<std::size_t>(std::max(upper_case(nullptr, 0), 0)), L'\0');
  if (upper.empty() || upper_case(upper.data(), static_cast<int>(upper.size())) <= 0) {
    throw win32_error(::GetLastError(), "cannot upper-case the variable name " + std::string(name));
  }
  return to_utf8(upper);
}

std::optional<std::string> get_variable(const std::string& name) {
  const std::wstring wide_name = to_wide(name);
  std::wstring value(256, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set to the empty text
    }
    if (size < value.size()) {
      value.resize(size);
      return to_utf8(value);
    }
    value.resize(size);  // the size asked for, with room for the terminator
  }
}

int set_variable(const std::string& name, const std::optional<std::string>& value) noexcept {
  if (!valid_variable_name(name) || (value && value->find('\0') != std::string::npos)) return EINVAL;
  try {
    const std::wstring wide_name = to_wide(name);
    const std::wstring wide_value = value ? to_wide(*value) : std::wstring();
    // The C runtime keeps a copy of its own that getenv reads; keep it the
    // same, so that code reading either sees one environment. It cannot hold
    // an empty value: given one it removes the variable, from the system's
    // environment too, so it goes first and the system's is set after it.
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
    if (!::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr)) {
      const DWORD error = ::GetLastError();
      // Removing what is not there is not an error.
      if (!(value == std::nullopt && error == ERROR_ENVVAR_NOT_FOUND)) return errno_from_win32(error);
    }
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

}  // namespace platform
