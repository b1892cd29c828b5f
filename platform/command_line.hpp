#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The one command line Windows passes to a program, quoted so that the
// Microsoft C runtime's parsing (CommandLineToArgvW's rules) gives back
// exactly `argv`: an argument with a blank, a tab or a quote, or an empty
// one, is quoted; a quote is escaped with a backslash; backslashes are doubled
// only before a quote, including the closing one. Text is kept as given
// (UTF-8 here, wide at the boundary).
std::string windows_command_line(const std::vector<std::string>& argv);

// Whether an argument is quoted only when it needs it, or always (for a
// line another parser, cmd's, reads first).
enum class Quoting { when_needed, always };

// One argument as windows_command_line writes it (when_needed).
std::string windows_quoted_argument(std::string_view argument, Quoting quoting = Quoting::when_needed);

}  // namespace platform
