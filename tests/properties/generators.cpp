/*
 * Draws random test data: version texts, changelogs, sentinels, session ids, perch lists and hook
 * inputs. The larger generators are rc::gen::exec lambdas that draw their parts with `*`. The
 * helpers some, subset and insert_anywhere draw the same way, so they must be called from inside
 * such a lambda. Version texts grow from number() and the identifier generators into version(),
 * which other generators reuse; precedence and is_semantic_version then sort or filter the
 * results.
 */
#include "generators.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "semver.hpp"

namespace properties::gen {
namespace {

namespace rg = rc::gen;

// No result has a leading zero, which a version part may not have. The 20-digit value is above
// 9223372036854775807, so it does not fit a signed 64-bit integer.
rc::Gen<std::string> number() {
  return rg::oneOf(rg::map(rg::inRange(0, 10), [](int n) { return std::to_string(n); }),
                   rg::map(rg::inRange(10, 100000), [](int n) { return std::to_string(n); }),
                   rg::just(std::string("12345678901234567890")));
}

rc::Gen<std::string> prerelease_identifier() {
  return rg::oneOf(number(), rg::element<std::string>("alpha", "beta", "rc", "x-y", "0a", "A1", "--", "z9"));
}

// "001" is allowed here because build metadata, unlike a numeric pre-release identifier, may have
// leading zeros.
rc::Gen<std::string> build_identifier() {
  return rg::element<std::string>("build", "5", "001", "exp", "sha-5114f85", "0", "Z");
}

// `count` picks of `part` joined by dots, after `lead`; nothing for none.
std::string dotted(char lead, const std::vector<std::string>& parts) {
  // Without this an empty list would leave a bare "-" or "+", which is no semantic version.
  if (parts.empty()) return "";
  return lead + fmt::format("{}", fmt::join(parts, "."));
}

// The upper bound of inRange is exclusive, so `most + 1` lets `most` itself be drawn.
std::vector<std::string> some(const rc::Gen<std::string>& part, int most) {
  const int count = *rg::inRange(0, most + 1);
  std::vector<std::string> parts;
  for (int i = 0; i < count; ++i) parts.push_back(*part);
  return parts;
}

// One more than a decimal number.
std::string incremented(std::string digits) {
  // Carries from the last digit: "1299" turns both nines to 0, then 2 to 3, giving "1300". Working
  // on text keeps numbers of any length from overflowing.
  for (auto at = digits.rbegin(); at != digits.rend(); ++at) {
    if (*at != '9') {
      ++*at;
      return digits;
    }
    *at = '0';
  }
  // Reached only when every digit was 9: "999" has become "000" and gets its leading 1.
  return "1" + digits;
}

std::string core_of(const Version& v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); }

// Inserts `item` at a generated place, so that members come in any order.
template <typename T>
void insert_anywhere(std::vector<T>& items, T item) {
  // The extra place is the end of the list, which also makes an empty list work.
  const auto at = *rg::inRange<std::size_t>(0, items.size() + 1);
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
}

// Up to `most` distinct entries of `pool`, in pool order.
template <typename T, std::size_t N>
std::vector<T> subset(const std::array<T, N>& pool, int most) {
  std::vector<T> picked;
  for (const T& item : pool) {
    // The coin is tossed only while there is room, and each entry is met once, so keys stay
    // distinct.
    if (static_cast<int>(picked.size()) < most && *rg::element(false, true)) picked.push_back(item);
  }
  return picked;
}

// The first byte carries the length and top bits, each later one six bits: U+00E9 gives C3 A9,
// U+1F600 gives F0 9F 98 80. Surrogates are not rejected, so callers must pass real characters.
void append_utf8(std::string& text, char32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

rc::Gen<std::string> version() {
  return rg::exec([] {
    const std::string major = *number(), minor = *number(), patch = *number();
    return fmt::format("{}.{}.{}{}{}", major, minor, patch, dotted('-', some(prerelease_identifier(), 2)),
                       dotted('+', some(build_identifier(), 2)));
  });
}

rc::Gen<std::string> version_near(std::string of) {
  return rg::exec([of] {
    // `of` must be a semantic version, since the parse result is used unchecked.
    const Version v = *parse_version(of);
    const std::string core = core_of(v);
    switch (*rg::inRange(0, 5)) {
      case 0:
        return of;
      case 1:  // another build of the same release
        // Without a "+" find returns npos and the whole text is kept. "1.2.3-rc+exp" may become
        // "1.2.3-rc+5.1", equal in precedence because build metadata does not count.
        return of.substr(0, of.find('+')) + "+" + *build_identifier() + ".1";
      case 2:  // just below: a pre-release of it, or for a pre-release its own core is just above
        // "1.2.3" gives "1.2.3-0", the lowest pre-release of that core; "1.2.3-rc" gives "1.2.3".
        return v.prerelease.empty() ? core + "-0" : core;
      case 3:
        return fmt::format("{}.{}.{}", v.major, v.minor, incremented(v.patch));
      default:
        return *version();
    }
  });
}

rc::Gen<std::string> near_miss_version() {
  const auto miss = rg::exec([] {
    const std::string v = fmt::format("{}.{}.{}", *number(), *number(), *number());
    // Cuts off the patch: "1.2.3" becomes "1.2".
    const std::string major_minor = v.substr(0, v.rfind('.'));
    return *rg::element<std::string>("v" + v, major_minor, v + ".4", "0" + v, v + "-", " " + v, v + " ", v + "+",
                                     v + "-01", v + "-a..b", v + "_x", "not-a-version", major_minor + ".x",
                                     v + "-\xC3\xA9", "");
  });
  // Redraws until both conditions hold, so the promise does not rest on the list above alone.
  return rg::suchThat(miss, [](const std::string& text) { return !is_semantic_version(text) && !text.starts_with('-'); });
}

rc::Gen<std::vector<ChangelogEntry>> changelog(std::optional<std::string> old_version, std::string new_version) {
  return rg::exec([old_version, new_version] {
    std::vector<std::string> listed;
    if (*rg::element(true, false)) listed.push_back(new_version);
    if (old_version && *old_version != new_version && *rg::element(true, false)) listed.push_back(*old_version);
    // Keeps the total at 12 or less: with two listed the bound is 11, so at most 10 others follow.
    // Clashing draws are dropped, not replaced, so there may be fewer.
    const int others = *rg::inRange(0, 13 - static_cast<int>(listed.size()));
    for (int i = 0; i < others; ++i) {
      const std::string other = *version();
      // None shares a precedence with one already listed: each heading is one release.
      const bool clashes = std::any_of(listed.begin(), listed.end(),
                                       [&](const std::string& v) { return precedence(v, other) == 0; });
      if (!clashes) listed.push_back(other);
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const std::string& a, const std::string& b) { return precedence(a, b) > 0; });
    std::vector<ChangelogEntry> entries;
    for (const std::string& v : listed) {
      // Dates are drawn apart from the versions and need not follow their order. Days stop at 28,
      // which every month has.
      entries.push_back({v, fmt::format("{}-{:02}-{:02}", *rg::inRange(2000, 2100), *rg::inRange(1, 13),
                                        *rg::inRange(1, 29))});
    }
    return entries;
  });
}

rc::Gen<std::vector<ChangelogEntry>> release_line() {
  return rg::exec([] {
    const std::string major = *number(), minor = *number();
    const int count = *rg::inRange(2, 13);
    // Each step takes off at most 3, so starting at 3 * count keeps patches from going negative:
    // 12 releases start at 36 or more and end at 3 or more.
    int patch = *rg::inRange(3 * count, 100);
    std::vector<ChangelogEntry> entries;
    for (int i = 0; i < count; ++i, patch -= *rg::inRange(1, 4)) {
      // With at most 12 entries the month runs from 12 down to 1 and the day from 28 down to 17,
      // so dates fall with the patches.
      entries.push_back({fmt::format("{}.{}.{}", major, minor, patch), fmt::format("2026-{:02}-{:02}", 12 - i, 28 - i)});
    }
    return entries;
  });
}

rc::Gen<Sentinel> valid_sentinel(std::string version) {
  return rg::exec([version] {
    // "meta" and "note" hold version-like text that is not the top-level version, so a reader that
    // merely searches the text finds the wrong one.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> extras{{
        {"seen", R"("2026-05-17")"},
        {"count", "3"},
        {"flags", "[true,null]"},
        {"meta", R"({"version":"0.0.1"})"},
        {"note", R"("version 9.9.9")"},
    }};
    std::vector<std::pair<std::string_view, std::string>> members;
    for (const auto& [key, value] : subset(extras, 3)) members.emplace_back(key, value);
    insert_anywhere(members, std::pair<std::string_view, std::string>("version", nlohmann::json(version).dump()));
    const auto space = [] { return *rg::element<std::string>("", " ", "\n", "\t", "\r\n", "  "); };
    std::string text = space() + "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) text += ",";
      text += space() + "\"" + std::string(members[i].first) + "\"" + space() + ":" + space() + members[i].second + space();
    }
    text += "}" + space();
    return Sentinel{SentinelKind::valid, text, version};
  });
}

rc::Gen<Sentinel> malformed_sentinel() {
  return rg::exec([] {
    const std::string v = *version();
    // The `x` delimiter is needed where the text itself contains `)"`, which would end a plain raw
    // string.
    const std::string text = *rg::element<std::string>(
        // not JSON
        "not-json-at-all-just-garbage", R"({"version":")" + v + "\"", "", "version=" + v,
        // not an object
        "[\"" + v + "\"]", "\"" + v + "\"", "42", "null",
        // a version that is not a string
        R"({"version":1})", R"({"version":null})", R"({"version":[")" + v + "\"]}", R"({"version":true})",
        // a version that is no version
        R"({"version":"v)" + v + "\"}", R"x({"version":"$(echo pwned)"})x", R"({"version":""})",
        R"({"version":")" + v + "+\"}", R"({"version":" )" + v + "\"}");
    return Sentinel{SentinelKind::malformed, text, ""};
  });
}

rc::Gen<std::string> session_id() {
  // Letters, printable ASCII, and characters that need JSON escaping or several UTF-8 bytes.
  const auto character = rg::oneOf(rg::inRange<char32_t>(0x61, 0x7B), rg::inRange<char32_t>(0x20, 0x7F),
                                   rg::element<char32_t>(U'"', U'\\', U'\n', U'\t', 0x01, 0x7F, 0xE9, 0x65E5, 0x1F600));
  return rg::exec([character] {
    const int length = *rg::inRange(1, 13);
    std::string text;
    for (int i = 0; i < length; ++i) append_utf8(text, *character);
    return text;
  });
}

rc::Gen<std::vector<fixtures::Perch>> perches_with(std::string session) {
  return rg::exec([session] {
    const int slots = *rg::inRange(1, 7);
    const int matching = *rg::inRange(0, slots);
    std::vector<fixtures::Perch> perches;
    // Distinct sessions: only the matching perch carries `session`.
    std::set<std::string> taken{session};
    // Appends "~" until the id is unused. `taken` starts with `session`, so if that is
    // "session-0", another slot wanting the name gets "session-0~".
    const auto fresh = [&](std::string wanted) {
      while (!taken.insert(wanted).second) wanted += "~";
      return wanted;
    };
    for (int i = 0; i < slots; ++i) {
      // A live perch adds two entries, so the pair must fit beside the slots still to come. With 5
      // slots the first may be live (0 + 5 < 6), but then the second may not (2 + 4 = 6), and the
      // total ends at 6.
      const bool room_for_two = static_cast<int>(perches.size()) + (slots - i) < 6;
      const bool live = room_for_two && *rg::element(false, true);
      const std::string id = fmt::format("p{}{}", i, *rg::element<std::string>("", "-a", ".x", "_b"));
      const std::string own_session = i == matching ? session : fresh(fmt::format("session-{}", i));
      perches.push_back({id, own_session, live ? "live" : "listen"});
      if (live) perches.push_back({id + "-psyche", fresh(own_session + "-psyche"), "psyche"});
    }
    return perches;
  });
}

rc::Gen<HookInput> hook_input(std::optional<std::string> session, std::optional<bool> stop_hook_active) {
  return rg::exec([session, stop_hook_active] {
    // The nested object repeats both keys with other values, so only the top-level members may
    // count.
    static const std::array<std::pair<std::string, nlohmann::ordered_json>, 5> extras{{
        {"hook_event_name", "Stop"},
        {"transcript_path", "/tmp/transcript.jsonl"},
        {"cwd", "C:\\work"},
        {"n", 7},
        {"nested", {{"session_id", "decoy"}, {"stop_hook_active", true}}},
    }};
    std::vector<std::pair<std::string, nlohmann::ordered_json>> members = subset(extras, 3);
    if (session) insert_anywhere(members, std::pair<std::string, nlohmann::ordered_json>("session_id", *session));
    if (stop_hook_active) {
      insert_anywhere(members, std::pair<std::string, nlohmann::ordered_json>("stop_hook_active", *stop_hook_active));
    }
    // ordered_json keeps the insertion order; plain json would sort the keys and undo the random
    // placing.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (auto& [key, value] : members) object[key] = value;
    // dump throws on invalid UTF-8, so `session` must be valid.
    return HookInput{object.dump(), session, stop_hook_active};
  });
}

rc::Gen<std::optional<std::string>> echo_commune() {
  return rg::oneOf(rg::just(std::optional<std::string>()), rg::just(std::optional<std::string>("1")),
                   echo_commune_not_guarding());
}

rc::Gen<std::optional<std::string>> echo_commune_not_guarding() {
  // The values come close to "1" but differ from it, so an exact comparison must turn them all
  // down.
  return rg::oneOf(rg::just(std::optional<std::string>()),
                   rg::map(rg::element<std::string>("0", "true", "yes", "11", " 1", "1 "),
                           [](std::string v) { return std::optional<std::string>(std::move(v)); }));
}

}  // namespace properties::gen
