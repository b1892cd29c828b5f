#pragma once

#include <string>
#include <vector>

// The entries of a folder, as the one listing helper of the project.
namespace platform {

// What a name in a folder is, as the entry itself is, never followed.
enum class EntryKind { folder, link, file, other };

struct DirEntry {
  std::string name;
  EntryKind type;
};

struct DirListing {
  std::vector<DirEntry> entries;  // in listing order, without "." and ".."
  bool opened = false;            // false: the folder could not be read at all
  int error = 0;                  // errno of that failure, or of a listing that stopped early
};

#ifndef _WIN32
// The entries of the held folder `dir`, read through a descriptor of its
// own: `dir` stays open, and its read position is not shared, so every call
// lists the folder from its start.
DirListing list_dir(int dir);
#endif

}  // namespace platform
