#pragma once

// A path as text: its own bytes on POSIX, UTF-8 on Windows (never the ANSI
// code page that path::string() gives there). What notes, environment values
// and SQLite's file names take, and back.

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

inline std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
#else
  return path.native();
#endif
}

inline std::filesystem::path path_from_text(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
  return std::filesystem::path(std::string(text));
#endif
}

}  // namespace platform
