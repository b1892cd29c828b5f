/*
 * Reads whole regular files up to a bound, and turns whatever else stands at a path into a
 * FileCheck with a description and an errno. Checking and reading share one gate, open_checked,
 * which opens first and then judges the open descriptor, so type and size belong to the very file
 * that is read. read_file sits on top and turns a refusal into an exception.
 */
#include "testkit/files.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/path_text.hpp"
#include "platform/plain_file.hpp"
#include "testkit/unique_fd.hpp"

namespace testkit {
namespace {

// "a regular file of [at least ]N bytes, past the bound of B bytes".
std::string past_bound(unsigned long long size, std::size_t bound, bool at_least) {
  return fmt::format("a regular file of {}{} bytes, past the bound of {} bytes", at_least ? "at least " : "", size,
                     bound);
}

std::string kind_of(platform::FileType type) {
  switch (type) {
    case platform::FileType::fifo: return "a FIFO";
    case platform::FileType::character_device: return "a character device";
    case platform::FileType::block_device: return "a block device";
    case platform::FileType::folder: return "a directory";
    case platform::FileType::socket: return "a socket";
    case platform::FileType::link: return std::string(platform::a_link);
    default: return "a file of an unknown type";
  }
}

// Opened for reading, without blocking, when it is a regular file within the
// bound (and no link, unless links are followed); otherwise empty, and
// `check` says what stood there.
UniqueFd open_checked(const std::filesystem::path& path, std::size_t bound, Links links, FileCheck& check) {
  platform::OpenedToRead opened = platform::open_to_read(path, links == Links::followed);
  if (opened.link) {
    check.found = kind_of(platform::FileType::link);
    check.error = ELOOP;
    return {};
  }
  if (!opened.fd) {
    check.absent = opened.absent;
    check.found = check.absent ? "nothing" : fmt::format("a file that cannot be opened ({})", opened.failure.text);
    check.error = opened.failure.error;
    return {};
  }
  platform::FileFacts facts;
  if (platform::SystemFailure failure; !platform::file_facts(opened.fd.get(), facts, failure)) {
    check.found = fmt::format("a file whose type cannot be read ({})", failure.text);
    check.error = failure.error;
    return {};
  }
  if (facts.type != platform::FileType::regular) {
    check.found = kind_of(facts.type);
    // No call has failed here, so the errno is chosen to fit the type: a directory gives EISDIR, a
    // FIFO or a socket EINVAL.
    check.error = facts.type == platform::FileType::folder ? EISDIR
                  : facts.type == platform::FileType::link ? ELOOP
                                                           : EINVAL;
    return {};
  }
  // The bound itself is allowed: with a bound of 100, a file of 100 bytes passes and one of 101 is
  // refused.
  if (facts.size > bound) {
    check.found = past_bound(facts.size, bound, false);
    check.error = EFBIG;
    return {};
  }
  check.readable = true;
  return std::move(opened.fd);
}

}  // namespace

FileCheck check_regular_file(const std::filesystem::path& path, std::size_t bound, Links links) {
  FileCheck check;
  // Only `check` is wanted; the returned descriptor is a temporary, gone at the end of this
  // statement.
  open_checked(path, bound, links, check);
  return check;
}

FileRead read_regular_file(const std::filesystem::path& path, std::size_t bound, Links links) {
  FileRead result;
  const UniqueFd fd = open_checked(path, bound, links, result.check);
  if (!fd) return result;
  std::string bytes;
  char buffer[65536];
  while (true) {
    platform::SystemFailure failure;
    const long long n = platform::read_some(fd.get(), buffer, sizeof buffer, failure);
    if (n < 0) {
      // Replaces the whole check, because open_checked has already set `readable`. `bytes` stays
      // absent, so a partial read is not handed out.
      result.check = {false, false, fmt::format("a regular file that cannot be read ({})", failure.text),
                      failure.error};
      return result;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > bound) {  // it grew after the size was taken
      // Reading stops here, so the count is only a lower bound: a file that passed at 100 bytes
      // under a bound of 100 and then grew may be reported as "at least 150 bytes".
      result.check = {false, false, past_bound(bytes.size(), bound, true), EFBIG};
      return result;
    }
  }
  result.bytes = std::move(bytes);
  return result;
}

std::string read_file(const std::filesystem::path& path, std::size_t bound) {
  FileRead read = read_regular_file(path, bound);
  // Tests for presence, not content: an empty file is returned as an empty string and does not
  // throw.
  if (read.bytes) return std::move(*read.bytes);
  throw std::system_error(read.check.error, std::generic_category(),
                          fmt::format("cannot read {}: it is {}", platform::path_text(path), read.check.found));
}

}  // namespace testkit
