#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/links.hpp"
#include "platform/plain_file.hpp"

// Whole files, byte for byte. Reads open without blocking, read only a
// regular file and never more than a bound, so they are safe on what a child
// process left.
namespace testkit {

// The most read from one file a child left.
inline constexpr std::size_t READ_BOUND = std::size_t{16} << 20;

struct FileCheck {
  bool readable = false;  // a regular file within the bound
  bool absent = false;    // nothing at the path
  std::string found;      // when not readable: what stood there, e.g. "a FIFO"
  int error = 0;          // when not readable: the failed call's errno, EISDIR or EINVAL
                          // for no regular file, EFBIG past the bound
};

struct FileRead {
  std::optional<std::string> bytes;  // the whole file, when readable
  FileCheck check;
};

// Whether a link at the path's last name is opened through. What a child
// left may link anywhere; a reader that copies it must not reach outside.
enum class Links { followed, not_followed };

// Opens without blocking (a FIFO with no writer, a device): a FIFO, device,
// directory or socket, a regular file past `bound`, a link when links are not
// followed (ELOOP), and a file that cannot be opened or read are not
// readable, and `found` says which (type, size or error). By default links
// are followed, as an ordinary open does.
FileCheck check_regular_file(const std::filesystem::path& path, std::size_t bound = READ_BOUND,
                             Links links = Links::followed);
FileRead read_regular_file(const std::filesystem::path& path, std::size_t bound = READ_BOUND,
                           Links links = Links::followed);

// Whether the entry at `path` is itself a link, by the one rule the stand-in
// shares: a symbolic link, or on Windows a junction or other name surrogate.
// False when nothing is there.
using platform::is_link;

// The whole file, for a file that must be there. Throws std::system_error
// naming the path and what stood there, with FileCheck's error.
std::string read_file(const std::filesystem::path& path, std::size_t bound = READ_BOUND);

// Create-or-truncate (mode 0644 before the umask) with exactly these bytes,
// written in one go. Throws std::system_error naming the path and errno.
using platform::write_file;

// A link at `link` to the folder `target`, where the system makes one.
using platform::make_directory_link;

}  // namespace testkit
