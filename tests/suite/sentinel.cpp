#include "suite/sentinel.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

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

namespace {

// Deeper than any sentinel vesk writes. The parser keeps the text of every
// bracket since the last value, so the pass stops there rather than hold a
// sentinel of nothing but brackets several times over.
constexpr std::size_t deepest = 512;

// What the judgement needs of a sentinel, taken in one streaming pass: no
// tree is built, so a sentinel costs little beyond its bytes.
struct SentinelScan {
  using json = nlohmann::json;

  bool root_is_object = false;
  bool too_deep = false;
  int version_members = 0;
  std::optional<std::string> version;  // the member's value when it is a string

  bool null() { return value(nullptr); }
  bool boolean(bool) { return value(nullptr); }
  bool number_integer(json::number_integer_t) { return value(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value(nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr); }
  bool string(json::string_t& text) { return value(&text); }
  bool binary(json::binary_t&) { return value(nullptr); }
  bool start_object(std::size_t) {
    if (depth_ == 0) root_is_object = true;
    return open();
  }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    awaiting_version_ = depth_ == 1 && name == "version";
    if (awaiting_version_) ++version_members;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value starts at the current depth; only the root object's own
  // members (depth 1) are looked at.
  bool value(json::string_t* text) {
    if (depth_ == 1 && awaiting_version_) {
      awaiting_version_ = false;
      if (text != nullptr && version_members == 1) version = std::move(*text);
    }
    return true;
  }
  bool open() {
    value(nullptr);
    too_deep = ++depth_ > deepest;
    return !too_deep;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool awaiting_version_ = false;
};

}  // namespace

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
  // JSON holds no raw NUL, and the parser would take one for the end of its input.
  if (text.find('\0') != std::string_view::npos) return malformed("is not JSON");
  SentinelScan scan;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &scan)) {
    return malformed(scan.too_deep ? fmt::format("is nested more than {} levels deep, past what the suite reads", deepest)
                                   : "is not JSON");
  }
  if (!scan.root_is_object) return malformed("is JSON but not an object");
  if (scan.version_members == 0) return malformed("has no member \"version\"");
  if (scan.version_members > 1) {
    return malformed(fmt::format("has the member \"version\" {} times, so which version it names is unclear",
                                 scan.version_members));
  }
  if (!scan.version) return malformed("has a member \"version\" that is not a string");
  if (*scan.version != version) {
    return failed(fmt::format("names version {}, not {}", quoted_form(*scan.version), quoted_form(version)));
  }
  return testing::AssertionSuccess();
}

}  // namespace suite
