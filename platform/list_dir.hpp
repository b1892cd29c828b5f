#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

// The entries of a folder, as the one listing helper of the project.
namespace platform {

// What a name in a folder is, as the entry itself is, never followed.
enum class EntryKind { folder, link, file, other };

struct DirEntry {
  std::string name;
  EntryKind type;
#ifdef _WIN32
  std::wstring native_name;  // as the system gives it: UTF-16 that need not be valid
  std::uint64_t file_index = 0;  // which file it is, as entry_status (entry_at.hpp) tells it
#endif
};

struct DirListing {
  std::vector<DirEntry> entries;  // in listing order, without "." and ".."
  bool opened = false;            // false: the folder could not be read at all
  int error = 0;                  // errno of that failure, or of a listing that stopped early
#ifdef _WIN32
  unsigned long win32_error = 0;  // the same as the Win32 error, for messages
#endif
};

// The entries of the held folder `dir`, read through a handle of its own
// (`dir` stays open, and its read position is not shared), so every call
// lists the folder from its start.
#ifdef _WIN32
// `dir` is open with FILE_LIST_DIRECTORY, for synchronous reads.
DirListing list_dir(HANDLE dir);

// What an entry with these attributes is, `link` told by links.hpp's rule.
EntryKind entry_kind(DWORD attributes, bool link) noexcept;
#else
DirListing list_dir(int dir);
#endif

}  // namespace platform
