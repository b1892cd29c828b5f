#include "suite/sentinel.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/home.hpp"
#include "suite/files.hpp"
#include "suite/text.hpp"
#include "suite/vesk_run.hpp"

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
  // A check stricter than a substring says why the version in the text is not enough.
  const auto malformed = [&](std::string_view why) {
    if (contains(text, version)) {
      trace_finding(fmt::format("the sentinel holds {} but is not a JSON object naming it, so a vesk reading it back "
                                "would take it as malformed",
                                version));
    }
    return failed(why);
  };
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return malformed("is not JSON");
  if (!json.is_object()) return malformed("is JSON but not an object");
  const auto member = json.find("version");
  if (member == json.end()) return malformed("has no member \"version\"");
  if (!member->is_string()) return malformed("has a member \"version\" that is not a string");
  const auto& named = member->get_ref<const std::string&>();
  if (named != version) return failed(fmt::format("names version {}, not {}", quoted_form(named), quoted_form(version)));
  return testing::AssertionSuccess();
}

}  // namespace suite
