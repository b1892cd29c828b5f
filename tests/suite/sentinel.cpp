/*
 * Takes the sentinel's location and JSON text from the shared fixtures and does the file access
 * through the suite's own helpers, so that the reader and both writers agree on one path.
 */
#include "suite/sentinel.hpp"

#include "fixtures/home.hpp"
#include "suite/files.hpp"

namespace suite {

std::filesystem::path sentinel_path(const std::filesystem::path& root) { return fixtures::sentinel_path(root); }

std::optional<std::string> read_sentinel(const std::filesystem::path& root) {
  return read_utf8_file(sentinel_path(root));
}

void write_sentinel(const std::filesystem::path& root, std::string_view version) {
  write_file_exact(sentinel_path(root), fixtures::sentinel_json(version));
}

void write_sentinel_raw(const std::filesystem::path& root, std::string_view text) {
  write_file_exact(sentinel_path(root), text);
}

}  // namespace suite
