/*
 * Walks byte strings one UTF-8 sequence at a time. sequence_length judges raw bytes, and
 * validation and lossy decoding step by its result. code_point_at checks nothing, so it must be
 * given valid text: quoted_form ensures that by decoding first, while trim_unicode_whitespace
 * leaves it to its caller. shown cuts by bytes and then moves each cut off continuation bytes.
 */
#include "suite/text.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/path_text.hpp"

namespace suite {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at bytes[i], or the length of its
// maximal invalid subpart negated (at least 1).
int sequence_length(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  int length = 0;
  // Narrowed below to reject overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
  // (F4): ED A0 80 would be U+D800, but A0 is above 9F, so the result is -1.
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // 80 to C1 and F5 to FF start no well-formed sequence, so the byte counts as invalid by
    // itself.
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(k);
    // Cut short by the end of the text: a final E2 82 returns -2, so both bytes become a single
    // U+FFFD.
    if (at >= bytes.size()) return -k;
    const std::uint8_t b = byte(at);
    const bool ok = (k == 1) ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    // The offending byte is not counted, as it may start a sequence of its own: E2 41 returns -1
    // and the 41 is then read as "A".
    if (!ok) return -k;
  }
  return length;
}

// Decodes the code point at text[i] of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(text[k])); };
  const char32_t lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (lead < 0xE0) return {((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F), 2};
  if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F), 3};
  return {((lead & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
              (byte(i + 3) & 0x3F),
          4};
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = sequence_length(bytes, i);
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::string decode_lossy_utf8(std::string_view bytes) {
  std::string text;
  // Only a first estimate: one invalid byte becomes three, so the result can be longer than the
  // input.
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = sequence_length(bytes, i);
    if (length > 0) {
      text.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      text.append(replacement_character);
      i += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

std::string path_text(const std::filesystem::path& path) {
  return decode_lossy_utf8(platform::path_text(path));
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, length] = code_point_at(text, begin);
    if (!is_unicode_whitespace(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Goes back to the lead byte of the last character, so E3 80 80 (U+3000) is removed as a
    // whole; stopping at begin keeps it out of what was trimmed in front.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    if (!is_unicode_whitespace(code_point_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string quoted_form(std::string_view text) {
  const std::string valid = decode_lossy_utf8(text);
  std::string quoted = "\"";
  for (std::size_t i = 0; i < valid.size();) {
    auto [c, length] = code_point_at(valid, i);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
          quoted += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          quoted.append(valid, i, length);
        }
    }
    i += length;
  }
  quoted += '"';
  return quoted;
}

std::string shown(std::string_view text) {
  if (text.size() <= SHOWN_TEXT_LIMIT) return std::string(text);
  // Each side keeps up to 16384 bytes. The head cut moves back and the tail cut forward, so a
  // character split by either is dropped whole and counted among the bytes left out.
  std::size_t head = SHOWN_TEXT_LIMIT / 2;
  while (head > 0 && is_continuation(text[head])) --head;
  std::size_t tail = text.size() - SHOWN_TEXT_LIMIT / 2;
  while (tail < text.size() && is_continuation(text[tail])) ++tail;
  return fmt::format("{}\n[... {} bytes left out ...]\n{}", text.substr(0, head), tail - head, text.substr(tail));
}

void PrintTo(const CutText& value, std::ostream* os) { *os << testing::PrintToString(shown(value.text)); }

}  // namespace suite
