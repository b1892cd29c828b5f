#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace suite {

// Bytes of a written file that hold our own process id.
struct ByteSpan {
  std::size_t offset;
  std::size_t length;
};

// One file as it was last written below a SeedLog's root.
struct SeededFile {
  std::filesystem::path relative;  // to the root
  std::string bytes;
  std::vector<ByteSpan> own_pid_at;
};

// testkit::write_file (exact bytes in one go, errors naming the path); a write below
// the root of an open SeedLog is remembered there; `own_pid_at` marks where
// the bytes name this process, for a reproducer to put its own pid instead.
void write_file_exact(const std::filesystem::path& path, std::string_view bytes,
                      std::vector<ByteSpan> own_pid_at = {});

// The whole file when it is a regular file within testkit::READ_BOUND and
// valid UTF-8; nothing otherwise, and then the trace of the run being judged
// says what was there (a FIFO, a device, its size), unless it was absent.
// The open never blocks.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Remembers every write_file_exact below `root` while it is open, in the
// order of first write (a later write of the same file replaces its bytes),
// so that a failure can rebuild exactly what was seeded.
class SeedLog {
 public:
  explicit SeedLog(std::filesystem::path root);
  ~SeedLog();
  SeedLog(const SeedLog&) = delete;
  SeedLog& operator=(const SeedLog&) = delete;

  const std::filesystem::path& root() const noexcept { return root_; }
  std::vector<SeededFile> files() const;

  // The log opened last and still open; null when there is none. Blocks hold
  // env_lock, so during a block this is the block's own.
  static const SeedLog* current();

 private:
  friend void write_file_exact(const std::filesystem::path&, std::string_view, std::vector<ByteSpan>);
  std::filesystem::path root_;
  std::vector<SeededFile> files_;
};

}  // namespace suite
