#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// The last-seen-version sentinel in a sandbox root.
namespace suite {

std::filesystem::path sentinel_path(const std::filesystem::path& root);
std::optional<std::string> read_sentinel(const std::filesystem::path& root);
// {"version":"<version>"} compactly, the version inserted verbatim.
void write_sentinel(const std::filesystem::path& root, std::string_view version);
void write_sentinel_raw(const std::filesystem::path& root, std::string_view text);

// Whether `text` is a JSON object whose member `version` is a string equal to
// `version`; other members may stand beside it. A containment test would pass
// "1.10.100" for "1.10.10" and a torn write, so the text is parsed, all of
// it (a NUL ends nothing), in one pass that builds no tree and stops past
// 512 levels of nesting. A member "version" given twice names no one version
// and fails. When it fails, the result says why and shows the text.
testing::AssertionResult sentinel_names(std::string_view text, std::string_view version);

}  // namespace suite
