#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

// What counts as a link: an entry that names another entry, which an open
// or a walk that must stay in place never goes through. On POSIX a symbolic
// link. On Windows a name-surrogate reparse point (symbolic link, junction,
// mount point), as ccache and Rust's standard library judge it; any other
// reparse point (a cloud placeholder, a deduplicated file) is the entry
// itself. The stand-in and the suite both ask here, so they agree.
namespace platform {

// What a note calls a link it found: the one kind POSIX has, or on Windows
// any of them.
#ifdef _WIN32
inline constexpr std::string_view a_link = "a link";
#else
inline constexpr std::string_view a_link = "a symbolic link";
#endif

// A link at `link` to the folder `target`: a symbolic link on POSIX, a
// junction on Windows (no privilege needed). Returns the error when the
// system makes none (Wine makes no reparse point); nothing is left then.
std::error_code make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link) noexcept;

// Whether the entry at `path` is itself a link, never followed. False when
// nothing is there; on Windows true for a reparse point that cannot be
// opened as itself.
bool is_link(const std::filesystem::path& path) noexcept;

#ifdef _WIN32
// The rule on an entry's attributes and reparse tag, as a listing or a
// handle gives them. A reparse point whose tag was not read (0, which no tag
// is) counts as a link.
constexpr bool is_link_entry(DWORD attributes, DWORD reparse_tag) noexcept {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag));
}

// The rule for what `entry` is open on (opened as itself, with
// FILE_FLAG_OPEN_REPARSE_POINT), whose attributes are `attributes`: its tag
// is read from the handle, and one that cannot be read counts as a link.
bool is_link_open(HANDLE entry, DWORD attributes) noexcept;
#endif

}  // namespace platform
