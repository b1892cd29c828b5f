#include "platform/command_line.hpp"

#include <cstddef>

namespace platform {

std::string windows_quoted_argument(std::string_view argument, Quoting quoting) {
  if (quoting == Quoting::when_needed && !argument.empty() &&
      argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes stay literal unless a quote follows: then each is doubled
    // and the quote itself escaped.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // Before the closing quote they must be doubled, or it would be escaped.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& argument : argv) {
    if (!line.empty()) line += ' ';
    line += windows_quoted_argument(argument);
  }
  return line;
}

}  // namespace platform
