#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

// A file by its path, opened to be read without blocking, whatever stands
// there (a FIFO with no writer, a device), and told for what it is; and a
// file written whole. What a reader makes of what it finds is its own.
namespace platform {

// A failed call: the errno value nearest to the system's error, and the
// system's own words for it (strerror, or Windows' message and code).
struct SystemFailure {
  int error = 0;
  std::string text;
};

struct OpenedToRead {
  UniqueFd fd;           // open when nothing below is set
  bool link = false;     // a link stood at the last name, and links were not to be followed
  bool absent = false;   // nothing at the path
  SystemFailure failure;  // why it could not be opened, when it could not
};

// Opens `path` to be read: no controlling terminal, inherited by no child,
// binary on Windows. With `follow_links` false a link at the last name is
// not opened.
OpenedToRead open_to_read(const std::filesystem::path& path, bool follow_links);

enum class FileType { regular, folder, fifo, character_device, block_device, socket, link, unknown };

struct FileFacts {
  FileType type = FileType::unknown;
  std::uint64_t size = 0;  // of a regular file
};

// What `fd` is open on. False, with `failure` set, when it cannot be told.
bool file_facts(int fd, FileFacts& facts, SystemFailure& failure);

// Up to `size` bytes from `fd`: how many, 0 at the end; -1 with `failure` set.
long long read_some(int fd, char* buffer, std::size_t size, SystemFailure& failure);

// Create-or-truncate (mode 0644 before the umask) with exactly these bytes,
// written in one go. Throws std::system_error "cannot <create|write|close>
// <path>" with the system's error.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
