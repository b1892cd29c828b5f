/*
 * Writes seeded files and mirrors their bytes in the SeedLog whose root contains them, and reads
 * text files back with failures traced. Each SeedLog adds its own address to a shared list on
 * construction and takes it out on destruction, which is why it can't be copied. One mutex guards
 * both that list and the entries of every log.
 */
#include "suite/files.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "suite/text.hpp"
#include "suite/vesk_run.hpp"
#include "testkit/files.hpp"

namespace suite {
namespace {

std::mutex open_logs_mutex;
std::vector<SeedLog*> open_logs;  // oldest first

// `path` relative to `root` when it lies below it.
std::optional<std::filesystem::path> below(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Purely textual, so neither path needs to exist. With root /tmp/a, /tmp/a/x/y gives x/y, /tmp/b
  // gives ../b and the root itself gives a single dot; the last two are rejected.
  const auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return std::nullopt;
  return relative;
}

}  // namespace

SeedLog::SeedLog(std::filesystem::path root) : root_(std::move(root)) {
  const std::lock_guard lock(open_logs_mutex);
  open_logs.push_back(this);
}

SeedLog::~SeedLog() {
  const std::lock_guard lock(open_logs_mutex);
  // Erases by address, so logs may close in any order.
  std::erase(open_logs, this);
}

std::vector<SeededFile> SeedLog::files() const {
  const std::lock_guard lock(open_logs_mutex);
  return files_;
}

const SeedLog* SeedLog::current() {
  const std::lock_guard lock(open_logs_mutex);
  return open_logs.empty() ? nullptr : open_logs.back();
}

void write_file_exact(const std::filesystem::path& path, std::string_view bytes, std::vector<ByteSpan> own_pid_at) {
  // Written before anything is logged: a write that throws leaves the logs unchanged.
  testkit::write_file(path, bytes);

  const std::lock_guard lock(open_logs_mutex);
  for (auto it = open_logs.rbegin(); it != open_logs.rend(); ++it) {  // the newest log first
    SeedLog* log = *it;
    const auto relative = below(log->root_, path);
    if (!relative) continue;
    SeededFile file{*relative, std::string(bytes), std::move(own_pid_at)};
    auto same = std::find_if(log->files_.begin(), log->files_.end(),
                             [&](const SeededFile& seeded) { return seeded.relative == file.relative; });
    if (same == log->files_.end()) {
      log->files_.push_back(std::move(file));
    } else {
      *same = std::move(file);
    }
    // Stops at the newest matching log, so an enclosing one doesn't record the file; own_pid_at
    // has also been moved from by now.
    break;
  }
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto read = testkit::read_regular_file(path);
  if (!read.bytes) {
    if (!read.check.absent) {
      trace_finding(fmt::format("{} read as nothing: it is {}", path_text(path), read.check.found));
    }
    return std::nullopt;
  }
  if (!is_valid_utf8(*read.bytes)) {
    trace_finding(fmt::format("{} read as nothing: its {} bytes are not valid UTF-8", path_text(path),
                              read.bytes->size()));
    return std::nullopt;
  }
  return std::move(read.bytes);
}

}  // namespace suite
