#include "testkit/files.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/path_text.hpp"
#include "testkit/file_reading.hpp"

namespace testkit {

namespace file_reading {

std::string past_bound(unsigned long long size, std::size_t bound, bool at_least) {
  return fmt::format("a regular file of {}{} bytes, past the bound of {} bytes", at_least ? "at least " : "", size,
                     bound);
}

}  // namespace file_reading

FileCheck check_regular_file(const std::filesystem::path& path, std::size_t bound, Links links) {
  FileCheck check;
  file_reading::open_checked(path, bound, links, check);
  return check;
}

FileRead read_regular_file(const std::filesystem::path& path, std::size_t bound, Links links) {
  FileRead result;
  const UniqueFd fd = file_reading::open_checked(path, bound, links, result.check);
  if (!fd) return result;
  std::string bytes;
  char buffer[65536];
  while (true) {
    const long long n = file_reading::read_some(fd.get(), buffer, sizeof buffer, result.check);
    if (n < 0) return result;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > bound) {  // it grew after the size was taken
      result.check = {false, false, file_reading::past_bound(bytes.size(), bound, true), EFBIG};
      return result;
    }
  }
  result.bytes = std::move(bytes);
  return result;
}

std::string read_file(const std::filesystem::path& path, std::size_t bound) {
  FileRead read = read_regular_file(path, bound);
  if (read.bytes) return std::move(*read.bytes);
  throw std::system_error(read.check.error, std::generic_category(),
                          fmt::format("cannot read {}: it is {}", platform::path_text(path), read.check.found));
}

}  // namespace testkit
