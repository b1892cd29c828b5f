#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "testkit/files.hpp"
#include "testkit/unique_fd.hpp"

// Inside testkit: what each system's half of files.hpp provides to the
// bounded reads in files.cpp.
namespace testkit::file_reading {

// "a regular file of [at least ]N bytes, past the bound of B bytes".
std::string past_bound(unsigned long long size, std::size_t bound, bool at_least);

// Opened for reading, without blocking, when it is a regular file within the
// bound (and no link, unless links are followed); otherwise empty, and
// `check` says what stood there.
UniqueFd open_checked(const std::filesystem::path& path, std::size_t bound, Links links, FileCheck& check);

// Up to `size` bytes: how many, 0 at the end; -1 on failure, with `check` set
// to say so.
long long read_some(int fd, char* buffer, std::size_t size, FileCheck& check);

}  // namespace testkit::file_reading
