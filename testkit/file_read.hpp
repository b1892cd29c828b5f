#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// Reading what a child process left: the open cannot block, only a regular
// file is read, and never more than a bound.
namespace testkit {

// The most read from one file a child left.
inline constexpr std::size_t READ_BOUND = std::size_t{16} << 20;

struct FileCheck {
  bool readable = false;  // a regular file within the bound
  bool absent = false;    // nothing at the path
  std::string found;      // when not readable: what stood there, e.g. "a FIFO"
};

struct FileRead {
  std::optional<std::string> bytes;  // the whole file, when readable
  FileCheck check;
};

// Follows links, as an ordinary open does, and opens without blocking (a FIFO
// with no writer, a device): a FIFO, device, directory or socket, a regular
// file past `bound`, and a file that cannot be opened or read are not
// readable, and `found` says which (type, size or error).
FileCheck check_regular_file(const std::filesystem::path& path, std::size_t bound = READ_BOUND);
FileRead read_regular_file(const std::filesystem::path& path, std::size_t bound = READ_BOUND);

}  // namespace testkit
