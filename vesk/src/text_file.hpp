#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>

namespace vesk {

// The whole content of a small file, or why it could not be had.
struct FileText {
  std::optional<std::string> text;
  std::string problem;    // set when text is empty: absent, not a file, unreadable or too large
  bool absent = false;    // nothing at all at the name
  bool too_large = false; // more than max_bytes
  std::string identity;   // of the file read (file_identity), when read
};

// Everything up to the end of `in`, but never more than max_bytes + 1 bytes, so
// an oversized input shows as such without swallowing an endless stream. Grows
// in small steps: a hook input of a few hundred bytes must not cost a
// megabyte of fresh pages. Nothing when the stream fails.
std::optional<std::string> read_bounded(std::istream& in, std::size_t max_bytes);

// Like read_bounded, from a descriptor we must not make non-blocking (stdin is
// shared with the host), for at most `patience`: a writer that never closes
// reads as nothing with `timed_out` set.
struct BoundedRead {
  std::optional<std::string> text;
  bool timed_out = false;
};
BoundedRead read_bounded(int fd, std::size_t max_bytes, std::chrono::milliseconds patience);

// The regular file `name` in the held folder `dir` (AT_FDCWD: a path), never
// through a final link and without blocking on a FIFO or device. Files above
// max_bytes are refused rather than read: none of ours is that big.
FileText read_text_file_at(int dir, const char* name, const std::filesystem::path& shown,
                           std::size_t max_bytes);
FileText read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vesk
