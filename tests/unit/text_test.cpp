/*
 * Checks the text helpers in suite: decoding, trimming, quoting, lowering, cutting and path text.
 * Decoding, trimming and path text run over tables of cases, each with a PrintTo that shows the
 * failing case; the others use single examples. Cutting is tested both in plain figures and
 * through SHOWN_TEXT_LIMIT, so a changed limit breaks the former while the latter follow it.
 */
#include "suite/text.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

constexpr const char* fffd = "\xEF\xBF\xBD";

struct DecodeCase {
  std::string bytes;
  std::string expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << suite::quoted_form(c.bytes); }

class DecodeLossyTest : public testing::TestWithParam<DecodeCase> {};

// The last row shows the counting: F1 80 80 lacks its fourth byte and gives one mark, E1 80 lacks
// its third and gives one, C2 gives one, then b follows. The lone 80 before c and the 80 BF before
// d give one mark per byte.
TEST_P(DecodeLossyTest, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(suite::decode_lossy_utf8(GetParam().bytes), GetParam().expected);
  // Checked apart from the table, so a wrong expected string cannot hide invalid output.
  EXPECT_TRUE(suite::is_valid_utf8(suite::decode_lossy_utf8(GetParam().bytes)));
}

// A std::string, since two char pointers cannot be joined with + in the rows below.
const std::string r = fffd;

// Cases from the Unicode Standard's table of maximal subparts (U+FFFD substitution).
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeLossyTest,
    testing::Values(DecodeCase{"plain", "plain"}, DecodeCase{"\xE2\x80\x94", "\xE2\x80\x94"},
                    DecodeCase{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    DecodeCase{"a\xFF" "b", "a" + r + "b"},
                    DecodeCase{"\xC0\xAF", r + r},                   // overlong lead
                    DecodeCase{"\xE0\x80\xAF", r + r + r},           // E0 needs A0..BF next
                    DecodeCase{"\xED\xA0\x80", r + r + r},           // surrogate
                    DecodeCase{"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
                    DecodeCase{"\xE2\x80", r},                       // truncated: one subpart
                    DecodeCase{"\xF0\x9F\x98", r},
                    DecodeCase{"\xE2\x80" "A", r + "A"},
                    DecodeCase{"\x80\x80", r + r},                   // lone continuations
                    DecodeCase{"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                               "a" + r + r + r + "b" + r + "c" + r + r + "d"}));

TEST(IsValidUtf8, RejectsInvalid) {
  EXPECT_TRUE(suite::is_valid_utf8(""));
  EXPECT_TRUE(suite::is_valid_utf8("{\"version\":\"1.10.9\"}"));
  EXPECT_FALSE(suite::is_valid_utf8("\xFF"));
  // C3 opens a two-byte character whose second byte never comes.
  EXPECT_FALSE(suite::is_valid_utf8("\xC3"));
}

struct TrimCase {
  std::string text;
  std::string expected;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << suite::quoted_form(c.text); }

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, StripsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(suite::trim_unicode_whitespace(GetParam().text), GetParam().expected);
}

// A literal is split where a hex digit follows an escape, because a hex escape takes in every hex
// digit after it. Text with NUL needs its length given, or the string would end at the first one.
INSTANTIATE_TEST_SUITE_P(
    Table, TrimTest,
    testing::Values(TrimCase{"", ""}, TrimCase{"\n", ""}, TrimCase{" \t\r\n\v\f", ""},
                    TrimCase{"\xC2\xA0x\xE3\x80\x80", "x"},            // NBSP, ideographic space
                    TrimCase{"\xE2\x80\xA8 a b \xC2\x85", "a b"},      // line separator, NEL
                    TrimCase{"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not white space
                    TrimCase{"a\xE2\x80\x94", "a\xE2\x80\x94"},
                    // A three-byte white space followed by more text: its length must be three.
                    TrimCase{"\xE2\x80\x83" "ab \xE3\x80\x80", "ab"},
                    TrimCase{"\xE3\x80\x80\xE2\x80\x94" "x", "\xE2\x80\x94" "x"},
                    // Ogham space mark: a three-byte white space whose middle byte carries bits.
                    TrimCase{"\xE1\x9A\x80" "x\xE1\x9A\x80", "x"},
                    // U+0800, the first of lead byte E0, is no white space, nor are its bytes one.
                    TrimCase{"\xE0\xA0\x80" "x\xE0\xA0\x80", "\xE0\xA0\x80" "x\xE0\xA0\x80"},
                    // The control characters: only tab to carriage return are white space, NUL is none.
                    TrimCase{std::string("\0x\0", 3), std::string("\0x\0", 3)},
                    TrimCase{"\x08x\x0E", "\x08x\x0E"}, TrimCase{"\x09x\x0D", "x"}));

TEST(QuotedForm, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(suite::quoted_form("\"Skip\""), R"("\"Skip\"")");
  EXPECT_EQ(suite::quoted_form("{old}"), R"("{old}")");
  EXPECT_EQ(suite::quoted_form("a\\b\n\t\r"), R"("a\\b\n\t\r")");
  EXPECT_EQ(suite::quoted_form(std::string("\x01", 1)), R"("\u{1}")");
  EXPECT_EQ(suite::quoted_form("\xE2\x80\x94"), "\"\xE2\x80\x94\"");
  EXPECT_EQ(suite::quoted_form("\xE2\x80\x94x\n"), "\"\xE2\x80\x94x\\n\"");
}

// C3 84 is a capital letter with a lower case, but it lies outside ASCII, so its bytes stay.
TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(suite::ascii_lower("Not A SemVer: \xC3\x84"), "not a semver: \xC3\x84");
}

// The limit is inclusive: a text of exactly that length gets no note.
TEST(Shown, TextUpToTheLimitIsShownWhole) {
  const std::string text(suite::SHOWN_TEXT_LIMIT, 'a');
  EXPECT_EQ(suite::shown(text), text);
  EXPECT_EQ(suite::shown(""), "");
}

// The bound the README promises, in figures rather than through the constant.
TEST(Shown, CutsPast32KiBToTheFirstAndLast16KiB) {
  const std::string whole(32 * 1024, 'a');
  EXPECT_EQ(suite::shown(whole), whole);
  const std::string longer = std::string(16 * 1024, 'h') + "mid" + std::string(16 * 1024, 't');
  EXPECT_EQ(suite::shown(longer),
            std::string(16 * 1024, 'h') + "\n[... 3 bytes left out ...]\n" + std::string(16 * 1024, 't'));
}

TEST(Shown, LongerTextKeepsBothEndsAndCountsWhatIsLeftOut) {
  const std::size_t half = suite::SHOWN_TEXT_LIMIT / 2;
  // Each end fills its half exactly, 5 + (half - 5) and (half - 3) + 3 bytes, so just the 1000
  // letters m fall out.
  const std::string text =
      fmt::format("start{}{}{}end", std::string(half - 5, 'a'), std::string(1000, 'm'), std::string(half - 3, 'z'));
  EXPECT_EQ(suite::shown(text), text.substr(0, half) + "\n[... 1000 bytes left out ...]\n" + text.substr(half + 1000));
}

// With the 32 KiB limit each half is 16384 bytes, one more than 5461 dashes fill, so a cut by
// bytes alone would split a dash.
TEST(Shown, CutsOnlyBetweenCharacters) {
  // Em dashes (three bytes each) across both cut points.
  std::string text;
  while (text.size() < 3 * suite::SHOWN_TEXT_LIMIT) text += "\xE2\x80\x94";
  const std::string cut = suite::shown(text);
  EXPECT_TRUE(suite::is_valid_utf8(cut));
  const auto head = cut.find("\n[... ");
  const auto tail_at = cut.find(" ...]\n");
  // Must hold before the arithmetic below, which would wrap round from npos.
  ASSERT_NE(tail_at, std::string::npos);
  // The closing " ...]\n" is 6 bytes long; what follows it is the kept tail, as head is the length
  // of the kept start.
  const std::size_t tail = cut.size() - (tail_at + 6);
  EXPECT_LE(head, suite::SHOWN_TEXT_LIMIT / 2);
  EXPECT_LE(tail, suite::SHOWN_TEXT_LIMIT / 2);
  EXPECT_EQ(cut.substr(head, tail_at + 6 - head),
            fmt::format("\n[... {} bytes left out ...]\n", text.size() - head - tail));
}

TEST(CutText, ComparesWholeAndPrintsCut) {
  const std::string long_text(3 * suite::SHOWN_TEXT_LIMIT, 'a');
  std::string other = long_text;
  other.back() = 'b';
  EXPECT_FALSE((suite::CutText{long_text} == suite::CutText{other}));
  // The second text is a separate copy, so equality has to come from the contents and not from the
  // address.
  EXPECT_TRUE((suite::CutText{long_text} == suite::CutText{std::string(long_text)}));
  EXPECT_EQ(testing::PrintToString(suite::CutText{long_text}), testing::PrintToString(suite::shown(long_text)));
  EXPECT_EQ(testing::PrintToString(suite::CutText{"{\"version\":\"1.10.9\"}"}),
            testing::PrintToString(std::string("{\"version\":\"1.10.9\"}")));
}

// A message names a perch folder as the sandbox, veskery and the perch
// joined by the system's separator, in UTF-8.
struct PathTextCase {
  std::filesystem::path path;
  std::string expected;
};

// Prints the expected text, as the path may hold units with no UTF-8 form.
void PrintTo(const PathTextCase& c, std::ostream* os) { *os << suite::quoted_form(c.expected); }

class PathTextTest : public testing::TestWithParam<PathTextCase> {};

TEST_P(PathTextTest, JoinsWithTheSystemsSeparatorInUtf8) {
  EXPECT_EQ(suite::path_text(GetParam().path), GetParam().expected);
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(
    windows, PathTextTest,
    testing::Values(
        PathTextCase{std::filesystem::path(LR"(C:\users\me\Temp\vesk-suite-AbC123)") / "veskery" / "test-vesk",
                     R"(C:\users\me\Temp\vesk-suite-AbC123\veskery\test-vesk)"},
        PathTextCase{std::filesystem::path(L"C:\\Temp\\\u00e9t\u00e9") / "veskery" / "p",
                     "C:\\Temp\\\xc3\xa9t\xc3\xa9\\veskery\\p"},
        PathTextCase{std::filesystem::path(std::wstring(L"C:\\x") + wchar_t(0xD800)), std::string("C:\\x") + fffd}));
#else
// A POSIX path is plain bytes, so FF can occur in a name and comes out as U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    posix, PathTextTest,
    testing::Values(
        PathTextCase{std::filesystem::path("/tmp/vesk-suite-AbC123") / "veskery" / "test-vesk",
                     "/tmp/vesk-suite-AbC123/veskery/test-vesk"},
        PathTextCase{std::filesystem::path("/tmp/\xc3\xa9t\xc3\xa9") / "veskery" / "p", "/tmp/\xc3\xa9t\xc3\xa9/veskery/p"},
        PathTextCase{std::filesystem::path("/tmp/\xff") / "veskery", std::string("/tmp/") + fffd + "/veskery"}));
#endif

}  // namespace
