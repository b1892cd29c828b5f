#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

// How the suite turns captured bytes into judged text.
namespace suite {

bool is_valid_utf8(std::string_view bytes);

// Valid sequences pass unchanged; each maximal invalid subpart becomes one U+FFFD.
std::string decode_lossy_utf8(std::string_view bytes);

// A path as a message shows it, in UTF-8 and with the system's own
// separators: on POSIX its bytes decoded as above, on Windows its UTF-16
// name converted (an unpaired surrogate becomes U+FFFD).
std::string path_text(const std::filesystem::path& path);

// Strips Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Lower-cases A-Z only. For the ASCII needles the suite searches for this gives
// the same answer as full Unicode lower-casing: no non-ASCII character lowers
// into one of those letters except the Kelvin sign (k), which no needle holds.
std::string ascii_lower(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_form(std::string_view text);

// The most of a text a failure message shows. A longer one keeps its start
// and end, each cut at a character boundary, with the number of bytes left
// out in between; checks still judge the whole text.
inline constexpr std::size_t SHOWN_TEXT_LIMIT = 32 * 1024;
std::string shown(std::string_view text);

// A text that an equality check compares whole and its report shows cut, so
// that no report grows with what vesk wrote.
struct CutText {
  std::string_view text;
  friend bool operator==(const CutText& a, const CutText& b) { return a.text == b.text; }
};
// As GoogleTest prints a string, after shown().
void PrintTo(const CutText& value, std::ostream* os);

inline bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace suite
