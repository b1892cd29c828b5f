#include "suite/sentinel.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/home.hpp"
#include "suite/files.hpp"
#include "suite/text.hpp"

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

testing::AssertionResult sentinel_names(std::string_view text, std::string_view version) {
  const auto failed = [&](std::string_view why) {
    return testing::AssertionFailure() << fmt::format("the sentinel {}; it holds: {}", why, shown(text));
  };
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return failed("is not JSON");
  if (!json.is_object()) return failed("is JSON but not an object");
  const auto member = json.find("version");
  if (member == json.end()) return failed("has no member \"version\"");
  if (!member->is_string()) return failed("has a member \"version\" that is not a string");
  const auto& named = member->get_ref<const std::string&>();
  if (named != version) return failed(fmt::format("names version {}, not {}", quoted_form(named), quoted_form(version)));
  return testing::AssertionSuccess();
}

}  // namespace suite
