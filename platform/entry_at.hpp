#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <string_view>

#include "platform/unique_handle.hpp"
#else
#include "platform/unique_fd.hpp"
#endif

// Entries named relative to a held folder and opened as themselves, never
// through a link at the end, so that what a name stands for is read from the
// entry itself and a folder swapped for a link after it was looked at is
// never gone through. What a walk does with them (which to enter, what to
// note) is its own; the held folder is listed by platform/list_dir.hpp.
namespace platform {

// What tells one entry from another put in its place: device and inode, or
// on Windows volume serial and file index.
struct EntryIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  auto operator<=>(const EntryIdentity&) const = default;
};

// What an opened entry is.
struct EntryStatus {
  EntryIdentity identity;
  bool folder = false;  // a folder, and no link
  bool link = false;    // by platform/links.hpp's rule
  // The system's own description: st_mode, or on Windows the file attributes.
  std::uint32_t attributes = 0;
};

#ifdef _WIN32

// The rights asked for an entry opened to be inspected, or to be removed as
// well: deleted through its own handle, its read-only attribute cleared
// there, a folder listed through it.
inline constexpr ACCESS_MASK inspect_entry = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
inline constexpr ACCESS_MASK remove_entry =
    DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE;

// Opens `name` (one name, or names joined by '\') relative to the folder
// `parent`, the entry itself, sharing everything. A reparse point on the way
// is refused too where the system can (Windows 10 1709 and later). Returns
// 0, ERROR_FILE_NOT_FOUND for an entry gone or going, or the Win32 error.
DWORD open_entry_at(HANDLE parent, std::wstring_view name, ACCESS_MASK access, UniqueHandle& entry);

// The folder at `path` (links on the way followed), sharing everything;
// `as_itself` opens a link there rather than what it points to. 0 or the
// Win32 error.
DWORD open_folder(const std::filesystem::path& path, ACCESS_MASK access, bool as_itself, UniqueHandle& folder);

// What `entry` is open on; 0 or the Win32 error.
DWORD entry_status(HANDLE entry, EntryStatus& status);

// The name the system gives what `entry` is open on, from its volume's
// root; 0 or the Win32 error.
DWORD entry_full_name(HANDLE entry, std::wstring& name);

// Whether `opened`, an entry's full name, is `name` in the folder whose full
// name is `folder`: Wine (8) opens a Unix symbolic link only through to what
// it points to, whatever the flags, and such a handle has the target's name.
bool full_name_is(std::wstring_view opened, std::wstring_view folder, std::wstring_view name);

// Deletes what `entry` (opened with remove_entry) is open on: with POSIX
// semantics where the system has them (the name goes at once, even while
// another holds it open), else at the handle's close. A read-only entry's
// attribute is cleared first where the system needs that. `attributes` are
// the entry's, from entry_status. 0 or the Win32 error.
DWORD delete_entry(HANDLE entry, std::uint32_t attributes);

#else

// Opens `name` in `parent` as itself (a link is refused: ELOOP), with
// `flags` (O_RDONLY | O_DIRECTORY, ...) and close-on-exec. 0 or the errno.
int open_entry_at(int parent, const char* name, int flags, UniqueFd& entry);

// What `entry` is open on; 0 or the errno.
int entry_status(int entry, EntryStatus& status);

// What `name` in `parent` is, never following a link; 0 or the errno.
int entry_status_at(int parent, const char* name, EntryStatus& status);

// Removes `name` from `parent`: a folder (it must be empty) when `folder`,
// else a file or a link as itself. 0 or the errno.
int delete_entry_at(int parent, const char* name, bool folder);

#endif

}  // namespace platform
