// Windows only: the wide-text boundary and what Win32 errors become.
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/path_text.hpp"
#include "platform/wide_text.hpp"

namespace {

// One row of the conversion table. `name` ends up in the test's name, so it must be unique and
// hold only letters, digits and underscores. The texts are string objects, not pointers, so that a
// row can carry a NUL.
struct WideCase {
  const char* name;
  std::wstring wide;
  std::string utf8;
  std::wstring back;  // what the UTF-8 converts back to: `wide`, or its mended form
};

class WideTextTest : public testing::TestWithParam<WideCase> {};

// An unpaired surrogate (a file name Windows allows) becomes U+FFFD instead
// of an exception, as invalid UTF-8 does the other way.
TEST_P(WideTextTest, ConvertsBothWaysAndMendsWhatHasNoOtherForm) {
  // The path functions must give the same results as the plain text ones, mended characters
  // included.
  const WideCase& c = GetParam();
  EXPECT_EQ(platform::to_utf8(c.wide), c.utf8);
  EXPECT_EQ(platform::path_text(std::filesystem::path(c.wide)), c.utf8);
  EXPECT_EQ(platform::to_wide(c.utf8), c.back);
  EXPECT_EQ(platform::path_from_text(c.utf8).native(), c.back);
}

// The unpaired rows do not round-trip: L'a', 0xD800, L'b' becomes the bytes 61 EF BF BD 62, which
// come back with U+FFFD in the middle. The literal is split before "b" because a hex escape takes
// in every hex digit that follows, and b is one. The NUL row passes the length 3, as the
// constructor would otherwise stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, WideTextTest,
    testing::Values(WideCase{"empty", L"", "", L""},
                    WideCase{"ascii", L"C:\\Temp\\a b", "C:\\Temp\\a b", L"C:\\Temp\\a b"},
                    WideCase{"two_bytes", L"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9", L"\u00E9t\u00E9"},
                    WideCase{"three_bytes", L"\u2713", "\xE2\x9C\x93", L"\u2713"},
                    WideCase{"surrogate_pair", L"\U0001F600", "\xF0\x9F\x98\x80", L"\U0001F600"},
                    WideCase{"nul_inside", std::wstring(L"a\0b", 3), std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
                    WideCase{"unpaired_high_surrogate", std::wstring{L'a', wchar_t(0xD800), L'b'},
                             "a\xEF\xBF\xBD" "b", L"a\uFFFDb"},
                    WideCase{"unpaired_low_surrogate_at_the_end", std::wstring{L'a', wchar_t(0xDC00)},
                             "a\xEF\xBF\xBD", L"a\uFFFD"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WideText, InvalidUtf8BecomesTheReplacementCharacter) {
  // 0xFF occurs nowhere in valid UTF-8; the letters on both sides of it must survive.
  EXPECT_EQ(platform::to_wide("a\xFF" "b"), L"a\uFFFDb");
  EXPECT_EQ(platform::to_wide("\xC3"), L"\uFFFD");  // cut short
}

struct ErrorCase {
  unsigned long win32;
  int error;
};

class Win32ErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(Win32ErrorTest, BecomesTheClosestErrnoAndNamesItsCode) {
  EXPECT_EQ(platform::errno_from_win32(GetParam().win32), GetParam().error);
  const std::string text = platform::win32_error_text(GetParam().win32);
  const std::string code = "Windows error " + std::to_string(GetParam().win32);
  // An ASSERT, not an EXPECT: it ends the test on a text that is too short, since back() on an
  // empty string is undefined.
  ASSERT_GE(text.size(), code.size()) << text;
  EXPECT_NE(text.find(code), std::string::npos) << text;
  // The system's messages end with a line break, which has to be trimmed.
  EXPECT_NE(text.back(), '\n') << text;
}

INSTANTIATE_TEST_SUITE_P(Table, Win32ErrorTest,
                         testing::Values(ErrorCase{ERROR_FILE_NOT_FOUND, ENOENT},
                                         ErrorCase{ERROR_PATH_NOT_FOUND, ENOENT},
                                         ErrorCase{ERROR_ACCESS_DENIED, EACCES},
                                         ErrorCase{ERROR_SHARING_VIOLATION, EACCES},
                                         ErrorCase{ERROR_ALREADY_EXISTS, EEXIST},
                                         ErrorCase{ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
                                         ErrorCase{ERROR_INVALID_HANDLE, EBADF},
                                         ErrorCase{ERROR_BAD_EXE_FORMAT, ENOEXEC},
                                         ErrorCase{ERROR_BROKEN_PIPE, EPIPE},
                                         ErrorCase{ERROR_PRIVILEGE_NOT_HELD, EPERM},
                                         ErrorCase{ERROR_NOT_SAME_DEVICE, EXDEV},
                                         ErrorCase{ERROR_CANT_RESOLVE_FILENAME, ELOOP},
                                         ErrorCase{ERROR_NO_UNICODE_TRANSLATION, EILSEQ},
                                         ErrorCase{ERROR_CRC, EIO},
                                         ErrorCase{0xFFFF'FFFFUL, EIO}));

}  // namespace
