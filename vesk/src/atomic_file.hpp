#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

// A new content for the file `name` in the held folder `dir`, written and
// flushed beside it under a temporary name, so that a reader (or a crash)
// sees the old file or the new one, never a torn mix. commit() renames it
// into place and flushes the folder; dropped uncommitted, the temporary file
// goes. Throws std::system_error naming the file on failure, after removing
// the temporary file.
class PreparedFile {
 public:
  PreparedFile(int dir, std::string name, std::filesystem::path shown, std::string_view content);
  ~PreparedFile();
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;

  void commit();

 private:
  int dir_;
  std::string name_;
  std::string temp_;
  std::filesystem::path shown_;
};

// Removes the file `name` from the held folder `dir` for good: the folder is
// flushed, so a crash cannot bring it back. Absent is fine. Throws
// std::system_error naming `shown`.
void remove_file_at(int dir, const char* name, const std::filesystem::path& shown);

// `length` letters and digits from the system's random source, for names and
// keys no other run picks.
std::string random_token(std::size_t length);

// When set, the random part of PreparedFile's temporary names comes from it:
// tests make the names collide, which random ones never do on demand.
inline std::string (*temp_token_probe)() = nullptr;

// Removes the temporary files that runs killed mid-write left beside `name`.
// Only under the lock that all writers of `name` hold.
void remove_stale_temp_files(int dir, std::string_view name);

}  // namespace vesk
