#pragma once

// A path as text: its own bytes on POSIX, UTF-8 on Windows (never the ANSI
// code page that path::string() gives there). What notes, environment values
// and SQLite's file names take, and back.

#include <filesystem>
#include <string>
#include <string_view>

#ifdef _WIN32
#include "platform/wide_text.hpp"
#endif

namespace platform {

inline std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  // An unpaired surrogate becomes U+FFFD rather than an exception.
  return to_utf8(path.native());
#else
  return path.native();
#endif
}

inline std::filesystem::path path_from_text(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(to_wide(text));
#else
  return std::filesystem::path(std::string(text));
#endif
}

}  // namespace platform
